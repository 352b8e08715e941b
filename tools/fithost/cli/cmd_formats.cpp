// fithost formats: what the plug-in's eleven instance queries return; and
// fithost identify: whether each file is a FIT file.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cli/commands.h"
#include "input/session.h"
#include "kCommon.h"

namespace fithost {
namespace {

// Tabs and line feeds of the identification rule, made visible.
std::string escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\t')
      out += "\\t";
    else if (ch == '\n')
      out += "\\n";
    else
      out += ch;
  }
  return out;
}

std::vector<std::string> uncounted(int (*query)(char***)) {
  char** list = nullptr;
  if (query(&list) != 0) throw Failure("an instance query failed");
  return takeList(list, 1);  // these lists hold one entry per title, and there is one title
}

std::vector<std::string> counted(int (*query)(int32_t*, char***)) {
  int32_t count = 0;
  char** list = nullptr;
  if (query(&count, &list) != 0) throw Failure("an instance query failed");
  return takeList(list, count);
}

int flagByte(int (*query)(uint8_t**)) {
  uint8_t* flags = nullptr;
  if (query(&flags) != 0 || !flags) throw Failure("an instance query failed");
  int value = flags[0];
  kmsc_HeapFree(flags);
  return value;
}

int runFormats(const GlobalOptions& global) {
  Session session({global.pluginPath, false, false});
  const FitPlugin& p = session.plugin();

  char** templates = nullptr;
  int32_t templateValue = 0;
  if (p.InstanceTemplateListGet(&templates, &templateValue) != 0)
    throw Failure("an instance query failed");
  const std::vector<std::string> templateList = takeList(templates, 1);

  std::printf("plugin:       %s\n", session.pluginPath().c_str());
  std::printf("title:        %s\n", joined(session.titles()).c_str());
  std::printf("short name:   %s\n", joined(uncounted(p.InstanceShortNameListGet)).c_str());
  std::printf("extension:    %s\n", joined(uncounted(p.InstanceExtListGet)).c_str());
  std::printf("template:     %s (%d)\n", joined(templateList).c_str(), templateValue);
  std::printf("magic:        %s\n", escaped(joined(uncounted(p.InstanceMagicListGet))).c_str());
  std::printf("is directory: %d\n", flagByte(p.InstanceIsDirFlagsGet));
  std::printf("filter flag:  %d\n", flagByte(p.InstanceFilterFlagsGet));
  std::printf("compression:  %s\n", joined(counted(p.InstanceCompressionTypesGet)).c_str());
  std::printf("pixel types:  %s\n", joined(session.pixelTypes()).c_str());
  std::printf("layer types:  %s\n", joined(session.layerTypes()).c_str());
  std::printf("unicode:      %s\n", p.InstanceSupportsUnicode() ? "yes" : "no");
  return 0;
}

// A file the plug-in must not be handed (missing, a pipe) is not FIT, with the reason.
int runIdentify(const GlobalOptions& global, const std::vector<std::string>& files) {
  Session session({global.pluginPath, false, false});
  bool allFit = true;
  for (const std::string& file : files) {
    const std::string problem = inputProblem(file);
    const bool fit = problem.empty() && session.identify(file);
    std::printf("%s: %s%s\n", file.c_str(), fit ? "FIT" : "not FIT",
                problem.empty() ? "" : (" (" + problem + ")").c_str());
    std::fflush(stdout);
    allFit = allFit && fit;
  }
  return allFit ? 0 : 1;
}

}  // namespace

Command addFormatsCommand(CLI::App& app, const GlobalOptions& global) {
  CLI::App* sub = app.add_subcommand("formats", "Print what the plug-in's instance queries return");
  sub->footer("Example:\n  fithost formats");
  return {sub, [&global] { return runFormats(global); }};
}

Command addIdentifyCommand(CLI::App& app, const GlobalOptions& global) {
  auto files = std::make_shared<std::vector<std::string>>();
  CLI::App* sub = app.add_subcommand(
      "identify", "Say for each file whether it is a FIT file (exit 1 when any is not)");
  sub->add_option("FILE", *files, "Files to identify")->required();
  sub->footer("Example:\n  fithost identify samples/*.fit README.md");
  return {sub, [&global, files] { return runIdentify(global, *files); }};
}

}  // namespace fithost
