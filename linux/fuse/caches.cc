#include "linux/fuse/caches.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "linux/fuse/mount_options.h"
#include "linux/fuse/serve.h"
#include "volume/client/journal.h"
#include "volume/util/disk.h"

namespace vantrel::fuse {
namespace {

namespace fs = std::filesystem;

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

int64_t FileBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && !it->is_symlink(e2)) {
      uintmax_t n = it->file_size(e2);
      if (!e2) total += static_cast<int64_t>(n);
    }
  }
  return total;
}

// The daemon of the pid record, when it still runs.
void ReadDaemon(const std::string& dir, CacheInfo* info) {
  auto j = nlohmann::json::parse(ReadSmallFile(dir + "/pid"), nullptr, false);
  if (!j.is_object() || !j.contains("Pid") || !j["Pid"].is_number_integer()) return;
  int64_t pid = j["Pid"].get<int64_t>();
  if (!ProcessAlive(pid)) return;
  info->pid = pid;
  if (j.contains("Mountpoint") && j["Mountpoint"].is_string()) {
    info->mountpoint = j["Mountpoint"].get<std::string>();
  }
}

// Unsent changes and set-aside journals below "log".
void ReadJournal(const std::string& dir, CacheInfo* info) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir + "/log", ec)) {
    std::string name = e.path().filename().string();
    // The blocks an unsent journal needs lie beside it under its name.
    const bool journal = name.rfind("journal.", 0) == 0 && name != "journal.new";
    if (journal && !name.ends_with(".blocks")) info->setAside++;
  }
  auto d = OpenOsDir(dir, /*create=*/false);
  if (!d.ok()) return;
  client::JournalRead read = client::readJournal(**d);
  if (read.rec) info->unsent = static_cast<int64_t>(read.rec->ops.size());
}

// Holds an exclusive lock of dir/name while it lives (the locks a daemon and
// its core take), or fails when someone holds it.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HeldLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

CacheInfo ReadCache(const std::string& cacheRoot, const std::string& id) {
  CacheInfo info;
  info.id = id;
  info.dir = cacheRoot + "/mounts/" + id;
  info.bytes = FileBytes(info.dir);
  ReadDaemon(info.dir, &info);
  ReadJournal(info.dir, &info);
  info.failure = ReadSmallFile(info.dir + "/mount-error");
  return info;
}

std::vector<CacheInfo> ListCaches(const std::string& cacheRoot) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cacheRoot + "/mounts", ec)) {
    std::error_code e2;
    if (e.is_directory(e2) && !e.is_symlink(e2)) ids.push_back(e.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  std::vector<CacheInfo> out;
  for (const std::string& id : ids) out.push_back(ReadCache(cacheRoot, id));
  return out;
}

std::string SetAsideText(const CacheInfo& c, bool named) {
  if (c.setAside == 0) return "";
  return std::to_string(c.setAside) + (c.setAside == 1 ? " journal" : " journals") +
         (named ? " set aside in " : " in ") + c.dir + "/log";
}

Result<CacheInfo> CacheOfMount(const std::string& cacheRoot, const std::string& mountpoint) {
  for (CacheInfo& c : ListCaches(cacheRoot)) {
    if (c.pid != 0 && c.mountpoint == mountpoint) return std::move(c);
  }
  return Status::Error("no cache directory in " + cacheRoot + "/mounts serves " + mountpoint);
}

Status ClearCache(const std::string& cacheRoot, const std::string& id) {
  RETURN_IF_ERROR(CheckId(id));
  const std::string dir = cacheRoot + "/mounts/" + id;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    return Status::Error("there is no cache " + id + " in " + cacheRoot + "/mounts");
  }
  // Both locks, so that neither a daemon nor a core can start here meanwhile.
  HeldLock daemon(dir + "/mount.lock"), core(dir + "/core.lock");
  CacheInfo info = ReadCache(cacheRoot, id);
  if (!daemon.held() || !core.held() || info.pid != 0) {
    std::string at = info.mountpoint.empty() ? "" : " at " + info.mountpoint;
    return Status::Error("the cache " + id + " is in use by the mount" + at + "; unmount it first");
  }
  if (info.unsent > 0) {
    return Status::Error("the cache " + id + " holds " + std::to_string(info.unsent) +
                         " changes not yet sent to the service; mount it again (--id " + id +
                         ") to send them, then clear it");
  }
  if (info.setAside) {
    return Status::Error("the cache " + id + " keeps journals set aside in " + dir +
                         "/log; look at them and remove them first");
  }
  fs::remove_all(dir, ec);
  if (ec) return Status::Error("cannot remove " + dir + ": " + ec.message());
  return Status();
}

}  // namespace vantrel::fuse
