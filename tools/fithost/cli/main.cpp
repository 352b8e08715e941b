// fithost: a command-line host for the FIT raster plug-in. It loads libfit.so
// the way a host raster framework does and drives its exports by name.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "input/handles.h"
#include "input/session.h"
#include "output/signals.h"

namespace {

using namespace fithost;

void addPluginOptions(CLI::App& app, GlobalOptions& global) {
  app.add_option("--plugin", global.pluginPath,
                 "Path of libfit.so (default: $FITHOST_PLUGIN, ../lib beside fithost, the build "
                 "tree's)")
      ->type_name("PATH");
  app.add_flag("-q,--quiet", global.quiet, "Print nothing but errors");
}

std::string commandNames(const std::vector<Command>& commands) {
  std::string names;
  for (const Command& c : commands) names += (names.empty() ? "" : ", ") + c.app->get_name();
  return names;
}

// The first word that is neither an option nor an option's value: the command.
std::string commandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--plugin") {
      ++i;
      continue;
    }
    if (!word.empty() && word[0] != '-') return word;
  }
  return "";
}

int printVersion(const GlobalOptions& global) {
  std::printf("fithost %s\n", FITHOST_VERSION);
  std::fflush(stdout);
  Session session({global.pluginPath, false, false});
  const FitPlugin& p = session.plugin();
  char** list = nullptr;
  const std::vector<std::string> extensions =
      p.InstanceExtListGet(&list) == 0 ? takeList(list, 1) : std::vector<std::string>{};
  std::printf("plug-in %s (%s): %s\n", session.titles().empty() ? "?" : session.titles()[0].c_str(),
              extensions.empty() ? "?" : extensions[0].c_str(), session.pluginPath().c_str());
  return 0;
}

int runChosen(const std::vector<Command>& commands, bool version, const GlobalOptions& global) {
  if (version) return printVersion(global);
  for (const Command& c : commands)
    if (c.app->parsed()) return c.run();
  std::fprintf(stderr, "fithost: a command is needed: %s\nfithost: 'fithost --help' lists them\n",
               commandNames(commands).c_str());
  return 2;
}

// The whole run; a failure of any other kind reaches main, which reports it.
int run(int argc, char** argv) {
  installSignalHandlers();
  GlobalOptions global;
  bool version = false;
  CLI::App app{"fithost: reads SGI FIT images through the fit plug-in", "fithost"};
  app.require_subcommand(0, 1);
  addPluginOptions(app, global);
  app.add_flag("--version", version, "Print the versions of fithost and the plug-in");
  app.footer(
      "Examples:\n"
      "  fithost formats\n"
      "  fithost info samples/rgb_bip_u8.fit --json\n"
      "  fithost convert samples/rgb_bip_u8.fit picture.png\n"
      "Run 'fithost COMMAND --help' for the options of a command.\n");

  const std::vector<Command> commands = {
      addFormatsCommand(app, global), addIdentifyCommand(app, global),
      addInfoCommand(app, global),    addConvertCommand(app, global),
      addReadCommand(app, global),    addCreateCommand(app, global)};
  for (const Command& c : commands) addPluginOptions(*c.app, global);

  try {
    std::vector<std::string> words = argumentWords(argc, argv);
    // CLI11 takes the words last first.
    std::reverse(words.begin(), words.end());
    app.parse(words);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "fithost: %s\n", e.what());
    return 2;
  } catch (const CLI::ParseError& e) {
    // --help and --help-all: the help on stdout, and success.
    if (e.get_exit_code() == 0) return app.exit(e);
    const std::string word = commandWord(argc, argv);
    const bool known = std::any_of(commands.begin(), commands.end(),
                                   [&](const Command& c) { return c.app->get_name() == word; });
    if (app.get_subcommands().empty() && !word.empty() && !known) {
      std::fprintf(stderr, "fithost: unknown command %s; the commands are: %s\n", word.c_str(),
                   commandNames(commands).c_str());
      return 2;
    }
    // CLI11's own words, in fithost's form like every other message.
    std::fprintf(stderr, "fithost: %s\nfithost: 'fithost %s--help' lists the options\n", e.what(),
                 known ? (word + " ").c_str() : "");
    return 2;
  }

  try {
    const int status = runChosen(commands, version, global);
    // Output that never reached its reader (a full disk, a closed pipe) is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "fithost: writing the output failed: %s\n", std::strerror(errno));
      return 1;
    }
    return status;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "fithost: %s\n", e.what());
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fithost: %s\n", e.what());
    return 1;
  }
}
