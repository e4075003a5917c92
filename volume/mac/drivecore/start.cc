#include <chrono>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "volume/client/fs.h"
#include "volume/client/status.h"
#include "volume/mac/drivecore/mount.h"

namespace vantrel::drivecore {
namespace {

// The mount object as the bridge holds it.
class FsMount : public Mount {
 public:
  // Takes changes: the mount object sends them to the service, and its
  // Close returns once they are committed.
  explicit FsMount(std::unique_ptr<client::FS> fs) : fs_(std::move(fs)) {}
  client::Ops& ops() override { return *fs_; }
  std::string Status() override { return client::StatusJSON(fs_->status()); }
  std::string Conflicts(size_t limit) override { return fs_->Conflicts(limit); }
  void Close() override { fs_->Close(); }

 private:
  std::unique_ptr<client::FS> fs_;
};

}  // namespace

// The configuration the bridge gives every mount: the caller's values, a
// 1 s validity for names and attributes unless the caller asks for another,
// a 200 ms commit interval, the caller's bound on waits for the service (60 s
// unless it says), every item shown as the caller's own and items made here
// owned by 1000:1000 on the drive (unless the caller asks for the drive's
// owners). Everything else keeps the defaults New applies.
client::Config ConfigFor(const MountArgs& a) {
  client::Config c;
  c.Server = a.server;
  c.Token = a.token;
  c.TokenFile = a.tokenFile;
  c.Label = a.label;
  c.CAFile = a.caFile;
  c.CacheDir = a.cacheDir;
  c.CacheMax = a.cacheBytes;
  c.TTL = a.ttl.count() > 0 ? a.ttl : std::chrono::seconds(1);
  // A kernel that keeps names longer needs other mounts' changes announced
  // as they happen.
  c.RefreshChanged = a.ttl.count() > 0;
  c.MaxNodes = a.maxNodes;
  // A directory may go once the kernel's names in it have run out.
  c.NodeIdle = c.TTL;
  c.Interval = std::chrono::milliseconds(200);
  c.MapOwner = !a.driveOwners;
  c.LocalUID = a.uid;
  c.LocalGID = a.gid;
  c.DriveUID = 1000;
  c.DriveGID = 1000;
  c.Timeout = a.timeout;
  c.Notify = a.notify;
  return c;
}

std::unique_ptr<Mount> Wrap(std::unique_ptr<client::FS> fs) {
  return std::make_unique<FsMount>(std::move(fs));
}

void ReturnLargeBuffers() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBuffer)); });
#endif
}

Result<std::unique_ptr<Mount>> StartMount(const MountArgs& args) {
  ReturnLargeBuffers();
  ASSIGN_OR_RETURN(auto fs, client::FS::New(ConfigFor(args)));
  return Wrap(std::move(fs));
}

}  // namespace vantrel::drivecore
