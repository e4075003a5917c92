/*
 * Collects the commands that register themselves during static initialisation and turns them into
 * a CLI11 command tree. Each constructor adds a pointer to one shared list; BuildCommands later
 * walks that list in sorted order, makes missing groups and lets each command's setup function add
 * its options. Setup functions hand their work to OnRun, which turns return values and exceptions
 * into exit codes.
 */
#include "cli/command.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace vantrel::cli {
namespace {

// A function-local static, so that registrations in any file's static
// initialisers find it constructed.
std::vector<const Command*>& Registry() {
  static std::vector<const Command*> all;
  return all;
}

// Runs of spaces count as one separator, and a blank path gives no words, which BuildCommands
// rejects.
std::vector<std::string> Words(std::string_view path) {
  std::vector<std::string> words;
  std::istringstream in{std::string(path)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

// Only views of the texts and the object's address are kept, so both must stay valid and in place;
// string literals and namespace-scope objects do.
Command::Command(std::string_view path, std::string_view help, SetUpFn setup)
    : path_(path), help_(help), setup_(setup) {
  Registry().push_back(this);
}

std::vector<const Command*> Command::All() {
  std::vector<const Command*> all = Registry();
  std::stable_sort(all.begin(), all.end(), [](const Command* a, const Command* b) {
    return Words(a->path()) < Words(b->path());
  });
  return all;
}

void OnRun(CLI::App* cmd, std::function<int()> fn) {
  cmd->callback([fn = std::move(fn)] {
    // The throw for a non-zero code stands after the try block because CLI::RuntimeError is itself
    // a std::exception: thrown inside, it would be caught and printed as a failure.
    int rc;
    try {
      rc = fn();
    } catch (const std::exception& e) {
      rc = Fail(e.what());
    }
    // CLI11 passes the code of a RuntimeError on as the exit code, silently.
    if (rc != 0) throw CLI::RuntimeError(rc);
  });
}

int Fail(std::string_view what) {
  std::fprintf(stderr, "vantrel: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

bool BuildCommands(CLI::App* app, std::string* error) {
  // Sorted by words, so a group comes before the commands inside it.
  std::map<std::vector<std::string>, CLI::App*> made;
  // The empty path stands for the root.
  made[{}] = app;
  for (const Command* c : Command::All()) {
    std::vector<std::string> words = Words(c->path());
    if (words.empty()) {
      *error = "a command without a name";
      return false;
    }
    if (made.count(words)) {
      *error = "two commands are named \"" + std::string(c->path()) + "\"";
      return false;
    }
    // Groups nobody declared.
    CLI::App* parent = app;
    // For "a b c" this looks up {a}, then {a, b}, and creates whichever is absent.
    for (size_t i = 1; i < words.size(); ++i) {
      std::vector<std::string> prefix(words.begin(), words.begin() + static_cast<long>(i));
      auto it = made.find(prefix);
      if (it == made.end()) {
        CLI::App* group = parent->add_subcommand(prefix.back(), "");
        group->require_subcommand(1);
        it = made.emplace(prefix, group).first;
      }
      parent = it->second;
    }
    CLI::App* cmd = parent->add_subcommand(words.back(), std::string(c->help()));
    if (c->setup()) {
      c->setup()(cmd);
    } else {
      cmd->require_subcommand(1);
    }
    made[words] = cmd;
  }
  return true;
}

}  // namespace vantrel::cli
