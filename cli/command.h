// The command registry of the vantrel executable.
//
// Every command is one source file in cli/ that registers itself with a
// namespace-scope Command; main.cc builds the command tree from the registry,
// so adding a command edits neither main.cc nor cli/CMakeLists.txt (which
// builds every cli/*.cc but the *_test.cc files into the executable, links
// the proto, client, mount daemon and FUSE libraries, and builds every
// cli/*_test.cc into cli_test, which runs the executable as VANTREL_BIN).
//
// A new command, cli/status.cc:
//
//   #include "cli/command.h"
//
//   namespace vantrel::cli {
//   namespace {
//
//   int ShowStatus(const std::string& dir) {
//     ...
//     if (failed) return Fail("status: " + dir + " is not a mount");
//     return 0;
//   }
//
//   void SetUp(CLI::App* cmd) {
//     auto dir = std::make_shared<std::string>();
//     cmd->add_option("DIR", *dir, "The mount point")->required();
//     OnRun(cmd, [dir] { return ShowStatus(*dir); });
//   }
//
//   const Command kStatus("status", "Show a mount's state", SetUp);
//
//   }  // namespace
//   }  // namespace vantrel::cli
//
// A path of several words places the command in a group: "debug journal" is
// `vantrel debug journal`. A group is declared once by a Command without a
// setup function (debug.cc declares "debug"); a group that nobody declared is
// made without a description. Commands appear in --help sorted by path.
//
// Options live in shared_ptrs (or statics) captured by the OnRun callback,
// because CLI11 writes them while parsing, after SetUp has returned.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {

// Registers a command (or, with setup == nullptr, a group) at static
// initialisation. Declare it at namespace scope; it must outlive main.
class Command {
 public:
  using SetUpFn = void (*)(CLI::App* cmd);
  Command(std::string_view path, std::string_view help, SetUpFn setup = nullptr);

  std::string_view path() const { return path_; }
  std::string_view help() const { return help_; }
  SetUpFn setup() const { return setup_; }

  // Every registered command and group, sorted by path.
  static std::vector<const Command*> All();

 private:
  std::string_view path_;
  std::string_view help_;
  SetUpFn setup_;
};

// Makes fn the work of cmd; fn's return value becomes the exit code (0 for
// success). Exceptions that escape fn print as "vantrel: what" and exit 1.
void OnRun(CLI::App* cmd, std::function<int()> fn);

// Writes "vantrel: what" to standard error and returns the exit code 1.
int Fail(std::string_view what);

// Builds the command tree of every registered command below app. Fails (with
// its reason in *error) when two commands share a path.
bool BuildCommands(CLI::App* app, std::string* error);

}  // namespace vantrel::cli
