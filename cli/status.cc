// vantrel status [DIR]: the mount's status record, read from the status
// attribute of its root, and where its log is; without DIR, every mount
// running from this user's caches, one line each.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/command.h"
#include "cli/paths.h"
#include "linux/fuse/caches.h"
#include "linux/fuse/mount_options.h"
#include "linux/fuse/status_xattr.h"

namespace vantrel::cli {
namespace {

// The attribute's value; a size probe first, again when it grew meanwhile.
bool ReadAttr(const std::string& dir, const std::string& name, std::string* out, int* err) {
  // Eight attempts bound the loop when the value keeps growing between the probe and the read.
  // After the last one errno still holds ERANGE, and the caller gets that as the reason.
  for (int attempt = 0; attempt < 8; attempt++) {
    ssize_t n = getxattr(dir.c_str(), name.c_str(), nullptr, 0);
    if (n < 0) break;
    // The 256 spare bytes absorb a little growth without another round: a probe of 100 gives a
    // buffer of 356. They also keep the size above zero, because getxattr with size 0 only reports
    // the length and copies nothing.
    out->resize(static_cast<size_t>(n) + 256);
    n = getxattr(dir.c_str(), name.c_str(), out->data(), out->size());
    if (n >= 0) {
      // Cut to the bytes read, or the padding from the resize would follow the JSON into the
      // parser and the output.
      out->resize(static_cast<size_t>(n));
      return true;
    }
    // ERANGE means the value outgrew the buffer, so probe again; with other errors a retry is not
    // attempted.
    if (errno != ERANGE) break;
  }
  *err = errno;
  return false;
}

std::string Bytes(double v) { return fuse::HumanBytes(static_cast<int64_t>(v)); }

// The cache directory the mount's daemon serves from, when it is found.
std::optional<fuse::CacheInfo> CacheOf(const std::string& mountpoint) {
  auto root = fuse::CacheRoot(Env());
  // Both failures become an empty optional: the caller has printed the record by then and just
  // leaves out the lines about the cache.
  if (!root.ok()) return std::nullopt;
  auto cache = fuse::CacheOfMount(*root, mountpoint);
  if (!cache.ok()) return std::nullopt;
  return std::move(*cache);
}

// A wall-clock time in ns since the epoch as the local time, and how long ago:
// "2026-12-30 11:42:46 (3m20s ago)".
std::string Since(int64_t ns) {
  // Whole seconds are enough here; the fraction is dropped.
  time_t t = static_cast<time_t>(ns / 1'000'000'000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", &tm);
  // A time ahead of this machine's clock counts as 0 seconds ago instead of giving a negative age.
  int64_t ago = std::max<int64_t>(0, (time(nullptr) - t));
  char buf[128];
  // 200 seconds give 200 / 60 = 3 and 200 % 60 = 20, "3m20s"; 59 stay "59s". Minutes are not
  // carried into hours, so two hours read "120m0s".
  if (ago >= 60)
    std::snprintf(buf, sizeof buf, "%s (%lldm%llds ago)", when, static_cast<long long>(ago / 60),
                  static_cast<long long>(ago % 60));
  else
    std::snprintf(buf, sizeof buf, "%s (%llds ago)", when, static_cast<long long>(ago));
  return buf;
}

// Walks the record recursively, one line per field. The ordered_json type matters: it keeps the
// fields in the order the mount wrote them, where plain nlohmann::json would sort them by key.
void Print(const nlohmann::ordered_json& j, const std::string& indent) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const auto& v = it.value();
    // A nested object becomes a heading, with its fields two spaces deeper; the same rules for
    // units and times apply to them at each depth.
    if (v.is_object()) {
      std::printf("%s%s:\n", indent.c_str(), k.c_str());
      Print(v, indent + "  ");
      continue;
    }
    // Strings are taken out by get because dump would put JSON quotes and escapes around them;
    // other values print as their JSON text.
    std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    if (k == "Service" && text.empty()) continue;  // only a refusal is worth a line
    // The number test guards the get<double> below, which throws on a string or null. The name
    // alone selects the field, so "Bytes" gets its readable size inside a nested object too.
    bool bytes = (k == "Bytes" || k == "UnsentBytes" || k == "Quota" || k == "Max" ||
                  k == "Staged") && v.is_number();
    if (bytes) text += " (" + Bytes(v.get<double>()) + ")";
    if (k == "OldestUnsent" && v.is_number()) text += " s";
    // Here the raw nanoseconds are replaced, while the size and age fields above keep their number
    // and gain a suffix.
    if (k == "UnreachableSince" && v.is_number_integer()) text = Since(v.get<int64_t>());
    // The colon is part of the padded name, so values line up for names of up to 12 characters; a
    // longer one such as "UnreachableSince" pushes its own value to the right.
    std::printf("%s%-13s %s\n", indent.c_str(), (k + ":").c_str(), text.c_str());
  }
}

// The record comes from the mount itself, but the log and set-aside lines come from the cache
// directory found for it, so they can be missing while the record is printed in full.
int ShowStatus(const std::string& dir, bool json) {
  std::string value;
  int err = 0;
  if (!ReadAttr(dir, fuse::StatusXattrName(), &value, &err)) {
    // ENODATA means the attribute is not there and ENOTSUP that the filesystem has no such
    // attributes: the path can be read, but it is no mount root of ours.
    if (err == ENODATA || err == ENOTSUP) return Fail(dir + " is not the root of a vantrel mount");
    // A FUSE mount answers ENOTCONN once its daemon is gone while the kernel's mount still stands.
    // The caches may still know which mount it was; if not, the general message below suggests the
    // unmount.
    if (err == ENOTCONN) {
      auto root = fuse::CacheRoot(Env());
      std::optional<fuse::CacheInfo> dead;
      if (root.ok()) dead = fuse::DeadMountAt(*root, AbsolutePath(dir));
      if (dead) return Fail(dir + " (id " + dead->id + ") is " + fuse::DeadMountText(*dead));
      return Fail(dir + " is a mount whose daemon has gone; run `" + CommandName() + " unmount " +
                  dir + "`");
    }
    return Fail(dir + ": " + std::strerror(err));
  }
  // Printed before parsing, so a script gets exactly the bytes the mount gave, without the log
  // lines added below.
  if (json) {
    std::printf("%s\n", value.c_str());
    return 0;
  }
  // With exceptions turned off, malformed text yields a discarded value; is_object is false for
  // that as well, so one test covers bad JSON and JSON of another type.
  auto j = nlohmann::ordered_json::parse(value, nullptr, false);
  if (!j.is_object()) return Fail(dir + ": the status record is no JSON object: " + value);
  Print(j, "");
  if (auto cache = CacheOf(AbsolutePath(dir))) {
    std::printf("%-13s %s\n", "Log:", (cache->dir + "/" + fuse::kMountLogFile).c_str());
    if (j.value("Conflicts", 0) > 0)
      std::printf("%-13s %s\n", "Conflict log:", (cache->dir + "/conflicts.log").c_str());
    // Journals set aside are kept for a person to look at; nothing sends them.
    if (cache->setAside) {
      std::printf("%-13s %s; `%s cache show %s` lists what they hold\n",
                  "Set aside:", fuse::SetAsideText(*cache, false).c_str(), CommandName().c_str(),
                  cache->id.c_str());
    }
  }
  return 0;
}

// One line per running mount: where, which drive, what is unsent, the cache.
int ListMounts(bool json) {
  auto root = fuse::CacheRoot(Env());
  if (!root.ok()) return Fail(root.status().message());
  // Counts the mounts reported, dead or silent ones included, so that the closing message appears
  // only when nothing was printed.
  int shown = 0;
  for (const fuse::CacheInfo& c : fuse::ListCaches(*root)) {
    // Dead mounts are reported from what their cache directory tells, and are dealt with before
    // the attribute read, which needs a daemon to answer.
    if (!c.dead.empty() && json) {
      nlohmann::ordered_json dead = {{"Mountpoint", c.dead},
                                     {"Id", c.id},
                                     {"Dead", true},
                                     {"Pid", c.deadPid},
                                     {"Unsent", c.unsent}};
      std::printf("%s\n", dead.dump().c_str());
      shown++;
      continue;
    }
    if (!c.dead.empty()) {
      std::printf("%s (id %s): %s\n", c.dead.c_str(), c.id.c_str(), fuse::DeadMountText(c).c_str());
      if (c.unsent > 0) {
        std::printf("  %lld %s not yet sent, kept in its journal\n",
                    static_cast<long long>(c.unsent), c.unsent == 1 ? "change" : "changes");
      }
      shown++;
      continue;
    }
    // Pid 0 marks a cache without a running daemon; it is passed over without being counted.
    if (c.pid == 0) continue;
    std::string value;
    int err = 0;
    // A mount that gives no record gets a line with the reason, and the loop goes on to the
    // others.
    if (!ReadAttr(c.mountpoint, fuse::StatusXattrName(), &value, &err)) {
      std::printf("%s (id %s): no answer: %s\n", c.mountpoint.c_str(), c.id.c_str(),
                  std::strerror(err));
      shown++;
      continue;
    }
    if (json) {
      std::printf("%s\n", value.c_str());
      shown++;
      continue;
    }
    auto j = nlohmann::json::parse(value, nullptr, false);
    // Reads a number from the record, or with sub from an object inside it: num("Cache", "Max")
    // looks up "Max" within "Cache". In a record object, an absent key or a value that is no
    // number counts as 0.
    auto num = [&j](const char* k, const char* sub = nullptr) -> int64_t {
      const auto& v = sub ? j.value(k, nlohmann::json::object()).value(sub, nlohmann::json())
                          : j.value(k, nlohmann::json());
      return v.is_number() ? v.get<int64_t>() : 0;
    };
    std::string drive = j.is_object() ? j.value("Drive", std::string()) : "";
    std::string service = j.is_object() ? j.value("Service", std::string()) : "";
    std::string held = j.is_object() ? j.value("Held", std::string()) : "";
    // Unsent bytes and uploads only when there are any: a mount at rest
    // keeps its line short.
    std::string unsent = std::to_string(num("Unsent")) + " unsent";
    // With 3 changes and 2 uploads the text grows from "3 unsent" to "3 unsent (size), 2
    // uploading".
    if (num("UnsentBytes") > 0)
      unsent += " (" + Bytes(static_cast<double>(num("UnsentBytes"))) + ")";
    if (num("Uploads") > 0) unsent += ", " + std::to_string(num("Uploads")) + " uploading";
    std::string notes;
    if (!service.empty()) notes += "; " + service;
    if (!held.empty()) notes += "; held: " + held;
    std::printf("%s (id %s): drive %s, %s, cache %s of %s%s\n", c.mountpoint.c_str(),
                c.id.c_str(), drive.c_str(), unsent.c_str(),
                Bytes(static_cast<double>(num("Cache", "Bytes"))).c_str(),
                Bytes(static_cast<double>(num("Cache", "Max"))).c_str(), notes.c_str());
    if (c.setAside) {
      std::printf("  %s; `%s cache show %s` lists what they hold\n", fuse::SetAsideText(c).c_str(),
                  CommandName().c_str(), c.id.c_str());
    }
    shown++;
  }
  // With --json an empty list prints nothing, so the output holds no prose for a parser to trip
  // over.
  if (shown == 0 && !json) std::printf("No mount is running.\n");
  return 0;
}

void SetUp(CLI::App* cmd) {
  // CLI11 keeps references to these variables and fills them when it parses, after SetUp has
  // returned. The shared pointers captured by the lambda keep them alive until the command runs.
  auto dir = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  cmd->add_option("DIR", *dir, "The mount point (none: every running mount, one line each)");
  cmd->add_flag("--json", *json, "Print the record as the JSON the mount gives");
  OnRun(cmd, [dir, json] { return dir->empty() ? ListMounts(*json) : ShowStatus(*dir, *json); });
}

const Command kStatus("status",
                      "Show a mount's state: drive, usage, unsent changes, cache, its log", SetUp);

}  // namespace
}  // namespace vantrel::cli
