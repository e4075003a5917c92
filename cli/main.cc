// vantrel: the command line of Vantrel Volume. The commands register
// themselves (command.h); this file only builds the tree and runs it.
#include <CLI/CLI.hpp>
#include <exception>
#include <string>

#include "cli/command.h"

int main(int argc, char** argv) {
  using namespace vantrel::cli;
  CLI::App app{"vantrel: mounts a shared drive and looks inside what it stores"};
  app.name("vantrel");
  app.require_subcommand(1);
  app.footer("Run \"vantrel COMMAND --help\" for the options of a command.");
  // Parse errors print like every other failure: "vantrel: ..." on standard error.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "vantrel: " + std::string(e.what()) + "\nRun with --help for more information.\n";
  });

  std::string error;
  if (!BuildCommands(&app, &error)) return Fail(error);

  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // the command has said why
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;  // --help is a success; usage errors exit 2
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return 0;
}
