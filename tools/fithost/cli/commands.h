// The fithost commands. Each cmd_*.cpp adds its own subcommand, with its
// options, to the application; main runs the one the command line chose.
// A run returns the exit status; failures are thrown (failure.h).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace fithost {

// Options every command shares.
struct GlobalOptions {
  std::string pluginPath;
  bool quiet = false;  // only errors are printed
};

// A registered subcommand and what runs it once the command line is parsed.
struct Command {
  CLI::App* app;
  std::function<int()> run;
};

// Each adds one subcommand to app and returns it; global is read when it runs.
Command addFormatsCommand(CLI::App& app, const GlobalOptions& global);
Command addIdentifyCommand(CLI::App& app, const GlobalOptions& global);
Command addInfoCommand(CLI::App& app, const GlobalOptions& global);
Command addConvertCommand(CLI::App& app, const GlobalOptions& global);
Command addReadCommand(CLI::App& app, const GlobalOptions& global);
Command addCreateCommand(CLI::App& app, const GlobalOptions& global);

}  // namespace fithost
