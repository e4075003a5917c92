// vantrel status DIR: the mount's status record, read from the status
// attribute of its root.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/command.h"
#include "linux/fuse/status_xattr.h"

namespace vantrel::cli {
namespace {

// The attribute's value; a size probe first, again when it grew meanwhile.
bool ReadAttr(const std::string& dir, const std::string& name, std::string* out, int* err) {
  for (int attempt = 0; attempt < 8; attempt++) {
    ssize_t n = getxattr(dir.c_str(), name.c_str(), nullptr, 0);
    if (n < 0) break;
    out->resize(static_cast<size_t>(n) + 256);
    n = getxattr(dir.c_str(), name.c_str(), out->data(), out->size());
    if (n >= 0) {
      out->resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) break;
  }
  *err = errno;
  return false;
}

std::string Bytes(double v) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

void Print(const nlohmann::ordered_json& j, const std::string& indent) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const auto& v = it.value();
    if (v.is_object()) {
      std::printf("%s%s:\n", indent.c_str(), k.c_str());
      Print(v, indent + "  ");
      continue;
    }
    std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    bool bytes = (k == "Bytes" || k == "UnsentBytes" || k == "Quota" || k == "Max" ||
                  k == "Staged") && v.is_number();
    if (bytes) text += " (" + Bytes(v.get<double>()) + ")";
    if (k == "OldestUnsent" && v.is_number()) text += " s";
    std::printf("%s%-13s %s\n", indent.c_str(), (k + ":").c_str(), text.c_str());
  }
}

int ShowStatus(const std::string& dir, bool json) {
  std::string value;
  int err = 0;
  if (!ReadAttr(dir, fuse::StatusXattrName(), &value, &err)) {
    if (err == ENODATA || err == ENOTSUP) return Fail(dir + " is not the root of a vantrel mount");
    if (err == ENOTCONN) {
      return Fail(dir + " is a mount whose daemon has gone; run `vantrel unmount " + dir + "`");
    }
    return Fail(dir + ": " + std::strerror(err));
  }
  if (json) {
    std::printf("%s\n", value.c_str());
    return 0;
  }
  auto j = nlohmann::ordered_json::parse(value, nullptr, false);
  if (!j.is_object()) return Fail(dir + ": the status record is no JSON object: " + value);
  Print(j, "");
  return 0;
}

void SetUp(CLI::App* cmd) {
  auto dir = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  cmd->add_option("DIR", *dir, "The mount point")->required();
  cmd->add_flag("--json", *json, "Print the record as the JSON the mount gives");
  OnRun(cmd, [dir, json] { return ShowStatus(*dir, *json); });
}

const Command kStatus("status", "Show a mount's state: drive, usage, unsent changes, cache", SetUp);

}  // namespace
}  // namespace vantrel::cli
