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

// The daemon of the pid record, when it still runs; the mount it left when
// it died without unmounting. A daemon removes its record once its mount has
// ended, so a record of a dead daemon whose mount point the kernel still
// lists is a dead mount.
void ReadDaemon(const std::string& dir, const std::string& mounts, CacheInfo* info) {
  auto j = nlohmann::json::parse(ReadSmallFile(dir + "/pid"), nullptr, false);
  if (!j.is_object() || !j.contains("Pid") || !j["Pid"].is_number_integer()) return;
  int64_t pid = j["Pid"].get<int64_t>();
  std::string mountpoint;
  if (j.contains("Mountpoint") && j["Mountpoint"].is_string()) {
    mountpoint = j["Mountpoint"].get<std::string>();
  }
  if (ProcessAlive(pid)) {
    info->pid = pid;
    info->mountpoint = mountpoint;
  } else if (!mountpoint.empty() && VantrelMountAt(mountpoint, mounts)) {
    info->dead = mountpoint;
    info->deadPid = pid;
  }
}

// /proc/mounts writes a blank, tab, newline and backslash of a path as an
// octal escape.
std::string UnescapeMountField(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Unsent changes and set-aside journals below "log".
void ReadJournal(const std::string& dir, CacheInfo* info) {
  auto d = OpenOsDir(dir, /*create=*/false);
  if (!d.ok()) return;
  client::JournalRead read = client::readJournal(**d);
  if (read.rec) info->unsent = static_cast<int64_t>(read.rec->ops.size());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir + "/log", ec)) {
    std::string name = e.path().filename().string();
    if (!IsSetAsideJournal(name)) continue;
    if (fs::exists(e.path().string() + kRecoveredSuffix)) continue;
    // A journal moved aside after a failed write is followed by one written
    // afresh from the whole queue under the same mount number; once that
    // one acknowledges all of it, its changes have reached the service.
    if (name.rfind("journal.broken-", 0) == 0 && read.rec) {
      if (auto f = (*d)->Open("log/" + name, OpenMode::kRead); f.ok()) {
        client::JournalRead old = client::readJournalFrom(**f);
        (void)(*f)->Close();
        if (old.rec && old.rec->client == read.rec->client &&
            read.rec->flushed >= old.rec->flushed + old.rec->ops.size()) {
          continue;
        }
      }
    }
    info->setAside++;
  }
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

bool IsSetAsideJournal(const std::string& name) {
  const bool aside = name.rfind("journal.unsent-", 0) == 0 || name.rfind("journal.broken-", 0) == 0;
  return aside && !name.ends_with(".blocks") && !name.ends_with(kRecoveredSuffix);
}

bool VantrelMountAt(const std::string& dir, const std::string& mounts) {
  std::ifstream in(mounts);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string source, target, type;
    f >> source >> target >> type;
    if (type == "fuse.vantrel" && UnescapeMountField(target) == dir) return true;
  }
  return false;
}

CacheInfo ReadCache(const std::string& cacheRoot, const std::string& id,
                    const std::string& mounts) {
  CacheInfo info;
  info.id = id;
  info.dir = cacheRoot + "/mounts/" + id;
  info.bytes = FileBytes(info.dir);
  ReadDaemon(info.dir, mounts, &info);
  ReadJournal(info.dir, &info);
  info.failure = ReadSmallFile(info.dir + "/mount-error");
  return info;
}

std::vector<CacheInfo> ListCaches(const std::string& cacheRoot, const std::string& mounts) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cacheRoot + "/mounts", ec)) {
    std::error_code e2;
    if (e.is_directory(e2) && !e.is_symlink(e2)) ids.push_back(e.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  std::vector<CacheInfo> out;
  for (const std::string& id : ids) out.push_back(ReadCache(cacheRoot, id, mounts));
  // A mount point that a live daemon serves again (from another cache) is
  // not dead, whatever an older record says.
  for (CacheInfo& c : out) {
    for (const CacheInfo& other : out) {
      if (!c.dead.empty() && other.pid != 0 && other.mountpoint == c.dead) c.dead.clear();
    }
    if (c.dead.empty()) c.deadPid = 0;
  }
  return out;
}

std::string DeadMountText(const CacheInfo& c) {
  const std::string id = c.id == kDefaultId ? "" : "--id " + c.id + " ";
  return "a dead mount: its daemon (pid " + std::to_string(c.deadPid) +
         ") has gone, and the kernel's mount it left answers \"Transport endpoint is not "
         "connected\"; `" +
         CommandName() + " mount " + id + c.dead +
         "` mounts it again and sends what it had not sent, `" + CommandName() + " unmount " +
         c.dead + "` only takes it away";
}

std::optional<CacheInfo> DeadMountAt(const std::string& cacheRoot, const std::string& mountpoint,
                                     const std::string& mounts) {
  for (CacheInfo& c : ListCaches(cacheRoot, mounts)) {
    if (c.dead == mountpoint) return std::move(c);
  }
  return std::nullopt;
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

Status ClearCache(const std::string& cacheRoot, const std::string& id, const std::string& mounts) {
  RETURN_IF_ERROR(CheckId(id));
  const std::string dir = cacheRoot + "/mounts/" + id;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    return Status::Error("there is no cache " + id + " in " + cacheRoot + "/mounts");
  }
  // Both locks, so that neither a daemon nor a core can start here meanwhile.
  HeldLock daemon(dir + "/mount.lock"), core(dir + "/core.lock");
  CacheInfo info = ReadCache(cacheRoot, id, mounts);
  if (!daemon.held() || !core.held() || info.pid != 0) {
    std::string at = info.mountpoint.empty() ? "" : " at " + info.mountpoint;
    return Status::Error("the cache " + id + " is in use by the mount" + at + "; unmount it first");
  }
  if (!info.dead.empty()) {
    return Status::Error("the cache " + id + " left " + DeadMountText(info) +
                         "; clear it after that");
  }
  if (info.unsent > 0) {
    return Status::Error("the cache " + id + " holds " + std::to_string(info.unsent) +
                         " changes not yet sent to the service; mount it again (--id " + id +
                         ") to send them, then clear it");
  }
  if (info.setAside) {
    return Status::Error("the cache " + id + " keeps " + SetAsideText(info) +
                         ", with changes that may have reached the service from nowhere else: `" +
                         CommandName() + " cache show " + id + "` lists them, `" + CommandName() +
                         " cache recover " + id +
                         " DIR` writes their files into DIR, and the cache can be cleared then");
  }
  fs::remove_all(dir, ec);
  if (ec) return Status::Error("cannot remove " + dir + ": " + ec.message());
  return Status();
}

}  // namespace vantrel::fuse
