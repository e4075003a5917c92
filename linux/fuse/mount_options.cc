#include "linux/fuse/mount_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "volume/util/disk.h"

namespace vantrel::fuse {
namespace {

bool Absolute(const char* p) { return p != nullptr && p[0] == '/'; }

Result<std::string> XdgRoot(const Getenv& env, const char* var, const char* fallback) {
  const char* xdg = env(var);
  // The XDG rules say a relative value is to be ignored.
  if (Absolute(xdg)) return std::string(xdg) + "/vantrel";
  const char* home = env("HOME");
  if (Absolute(home)) return std::string(home) + "/" + fallback + "/vantrel";
  return Status::Error(std::string("neither ") + var + " nor HOME names an absolute directory");
}

}  // namespace

Status CheckId(std::string_view id) {
  if (id.empty()) return Status::Error("the id is empty; give a name such as \"work\"");
  if (id == "." || id == "..") {
    return Status::Error("the id may not be \".\" or \"..\"; give a plain name such as \"work\"");
  }
  if (id.size() > 255) return Status::Error("the id is longer than 255 bytes");
  if (id.find('/') != std::string_view::npos) {
    return Status::Error("the id may not contain \"/\": it names one directory");
  }
  if (id.find('\0') != std::string_view::npos) return Status::Error("the id may not contain NUL");
  return Status();
}

Status CheckLabel(std::string_view label) {
  if (label.empty()) return Status::Error("the label is empty");
  if (label.size() > 255) return Status::Error("the label is longer than 255 bytes");
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7f) return Status::Error("the label may not contain control characters");
  }
  return Status();
}

std::string DefaultLabel() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && CheckLabel(host).ok()) {
    return host;
  }
  return "linux";
}

Result<std::string> CacheRoot(const Getenv& env) { return XdgRoot(env, "XDG_CACHE_HOME", ".cache"); }

Result<std::string> DataRoot(const Getenv& env) {
  return XdgRoot(env, "XDG_DATA_HOME", ".local/share");
}

Result<std::string> CacheDirFor(const Getenv& env, std::string_view id) {
  RETURN_IF_ERROR(CheckId(id));
  ASSIGN_OR_RETURN(std::string root, CacheRoot(env));
  return root + "/mounts/" + std::string(id);
}

Status MakePrivateDir(const std::string& path) {
  auto dir = OpenOsDir(path, /*create=*/true);
  if (!dir.ok()) return dir.status();
  // An existing directory keeps the mode it was made with; ours holds the
  // journal and cached content of the drive, so nobody else may read it.
  if (chmod(path.c_str(), 0700) != 0) {
    return Status::Error(path + ": " + std::strerror(errno));
  }
  return Status();
}

Status WriteFileAtomically(const std::string& dir, std::string_view name, std::string_view text) {
  auto d = OpenOsDir(dir, /*create=*/false);
  if (!d.ok()) return d.status();
  std::string tmp = std::string(name) + ".new";
  auto f = (*d)->Open(tmp, OpenMode::kTruncate);
  if (!f.ok()) return f.status();
  RETURN_IF_ERROR((*f)->Write(text));
  RETURN_IF_ERROR((*f)->Sync());
  RETURN_IF_ERROR((*f)->Close());
  return (*d)->Rename(tmp, name);
}

}  // namespace vantrel::fuse
