// vantrel cache list|clear: the mounts' cache directories (one per --id),
// what each holds and takes, and removing those no mount needs.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/paths.h"
#include "linux/fuse/caches.h"
#include "linux/fuse/mount_options.h"

namespace vantrel::cli {
namespace {

// Without a newline, find gives npos and substr keeps the whole string. Longer text is cut to 97
// bytes plus three dots, so the result is at most 100 bytes: a 250-byte message comes back as
// exactly 100.
std::string FirstLine(std::string s) {
  s = s.substr(0, s.find('\n'));
  return s.size() > 100 ? s.substr(0, 97) + "..." : s;
}

// The order of the tests decides what is shown when several hold: a mounted cache says only where
// it is mounted, even with changes unsent, and a failed last start shows only if nothing is unsent
// or set aside.
std::string State(const fuse::CacheInfo& c) {
  if (c.pid != 0) return "mounted at " + c.mountpoint;
  if (!c.dead.empty()) {
    std::string unsent = c.unsent > 0
                             ? " (" + std::to_string(c.unsent) +
                                   (c.unsent == 1 ? " change" : " changes") + " not yet sent)"
                             : "";
    // The printed command leaves out --id for the default cache.
    return "dead mount at " + c.dead + unsent + ": `" + CommandName() + " mount " +
           (c.id == fuse::kDefaultId ? "" : "--id " + c.id + " ") + c.dead + "` mounts it again";
  }
  if (c.unsent > 0) return std::to_string(c.unsent) + " changes not yet sent";
  if (c.setAside) return fuse::SetAsideText(c);
  if (!c.failure.empty()) return "idle; its last start failed: " + FirstLine(c.failure);
  return "idle";
}

int List() {
  auto root = fuse::CacheRoot(Env());
  if (!root.ok()) return Fail(root.status().message());
  std::vector<fuse::CacheInfo> caches = fuse::ListCaches(*root);
  if (caches.empty()) {
    std::printf("No caches in %s/mounts.\n", root->c_str());
    return 0;
  }
  // Starts at the length of the "ID" heading, so the columns line up even when every id is a
  // single character.
  size_t width = 2;
  for (const auto& c : caches) width = std::max(width, c.id.size());
  std::printf("Caches in %s/mounts:\n", root->c_str());
  std::printf("%-*s  %10s  %s\n", static_cast<int>(width), "ID", "SIZE", "STATE");
  int64_t total = 0;
  for (const auto& c : caches) {
    total += c.bytes;
    std::printf("%-*s  %10s  %s\n", static_cast<int>(width), c.id.c_str(),
                fuse::HumanBytes(c.bytes).c_str(), State(c).c_str());
  }
  std::printf("Total %s. `%s cache clear ID` removes an idle cache, `--all` every one.\n",
              fuse::HumanBytes(total).c_str(), CommandName().c_str());
  return 0;
}

int Clear(const std::vector<std::string>& ids, bool all) {
  auto root = fuse::CacheRoot(Env());
  if (!root.ok()) return Fail(root.status().message());
  if (ids.empty() && !all) {
    Fail("cache clear: name the caches to remove (see `" + CommandName() +
         " cache list`), or give --all");
    // A usage error has its own exit code, 2, and returns before any cache is touched.
    return 2;
  }
  int rc = 0;
  std::vector<std::string> chosen = ids;
  if (all) {
    for (const auto& c : fuse::ListCaches(*root)) chosen.push_back(c.id);
  }
  for (const std::string& id : chosen) {
    // The size is read first, because a cleared cache has nothing left to measure.
    int64_t bytes = fuse::ReadCache(*root, id).bytes;
    if (Status st = fuse::ClearCache(*root, id); !st.ok()) {
      // With --all, the caches that must stay are said and kept.
      if (all) {
        std::printf("kept %s: %s\n", id.c_str(), st.message().c_str());
      } else {
        // A named cache that cannot be removed sets the exit code, and later successes do not
        // reset it. The remaining ids are still tried.
        rc = Fail(st.message());
      }
      continue;
    }
    std::printf("removed %s (%s)\n", id.c_str(), fuse::HumanBytes(bytes).c_str());
  }
  return rc;
}

void SetUpList(CLI::App* cmd) {
  OnRun(cmd, [] { return List(); });
}

void SetUpClear(CLI::App* cmd) {
  // The parser fills these after this function has returned, so they live on the heap. The
  // callback captures both pointers by value, which keeps them alive until Clear has run.
  auto ids = std::make_shared<std::vector<std::string>>();
  auto all = std::make_shared<bool>(false);
  cmd->add_option("ID", *ids, "The caches to remove (their --id)");
  cmd->add_flag("--all", *all, "Remove every cache that no mount uses and that holds no unsent change");
  OnRun(cmd, [ids, all] { return Clear(*ids, *all); });
}

const Command kCache("cache", "The mounts' local caches: one directory per --id");
const Command kCacheList("cache list", "List the caches with their size and state", SetUpList);
const Command kCacheClear("cache clear",
                          "Remove caches that no mount uses; one holding unsent changes is kept",
                          SetUpClear);

}  // namespace
}  // namespace vantrel::cli
