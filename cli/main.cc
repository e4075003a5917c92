// vantrel: the command line of Vantrel Volume. The commands register
// themselves (command.h); this file only builds the tree and runs it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "cli/command.h"

int main(int argc, char** argv) {
  using namespace vantrel::cli;
  CLI::App app{"vantrel: mounts a shared drive and looks inside what it stores"};
  app.name("vantrel");
  app.set_version_flag("--version", "vantrel " VANTREL_VERSION " (build " VANTREL_BUILD ")");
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
  } catch (const CLI::RequiredError& e) {
    // A mistyped command leaves its word unparsed and a group without one.
    std::vector<std::string> rest = app.remaining(true);
    bool noCommand = std::string_view(e.what()).find("ubcommand") != std::string_view::npos;
    if (rest.empty() && !noCommand) return app.exit(e) == 0 ? 0 : 2;
    std::string group = "vantrel";
    for (const CLI::App* at = &app; !at->get_subcommands().empty();) {
      at = at->get_subcommands().front();
      group += " " + at->get_name();
    }
    if (rest.empty()) {
      Fail("\"" + group + "\" needs a command");
    } else {
      Fail("\"" + group + "\" has no command \"" + rest.front() + "\"");
    }
    std::fprintf(stderr, "Run \"%s --help\" for the list.\n", group.c_str());
    return 2;
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;  // --help is a success; usage errors exit 2
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return 0;
}
