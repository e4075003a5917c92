// Mounts of one drive of the reference service through the kernel, for the
// tests that change a drive on one mount and look at it from another. The
// service runs in the test's process on a loopback port; each mount has a
// mount point and a cache directory of its own and runs as the mount daemon
// runs it (Serve over the bridge's mount, HTTP to the service), on a thread.
// Needs /dev/fuse.
//
// The daemons run in the test's own process: a program that maps a file of
// a mount (mmap) must run as a process of its own, because the kernel's
// write-back of its pages at munmap waits for a daemon that may need the
// same process's memory map meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/server.h"
#include "volume/util/status.h"

namespace vantrel::fuse::testing {

struct DriveOptions {
  uint64_t quota = 0;      // bytes, 0: none
  uint64_t fileQuota = 0;  // items, 0: none
  int mounts = 2;
  // How long the kernel keeps names and attributes; 0: as `vantrel mount`
  // asks (kKernelTTL). A long one shows what only a notice can drop.
  std::chrono::seconds ttl{0};
  bool driveOwners = false;  // --owners drive
  bool allowOther = false;   // --allow-other
};

class DriveMounts {
 public:
  // Makes base afresh and starts the service with the drive "home".
  static Result<std::unique_ptr<DriveMounts>> Start(const std::filesystem::path& base,
                                                    DriveOptions o = {});
  // Unmounts what is still mounted, stops the service and removes base.
  ~DriveMounts();

  // Mounts mount i at mnt(i); returns once it answers.
  Status Mount(int i);
  // Unmounts mount i and waits until its daemon has ended (everything it
  // recorded committed); the status Serve returned.
  Status Unmount(int i);
  bool mounted(int i) const { return mounts_[static_cast<size_t>(i)].serving.joinable(); }

  std::filesystem::path mnt(int i) const;
  std::filesystem::path cacheDir(int i) const;
  std::filesystem::path base() const { return base_; }
  service::Service& service() { return *svc_; }

 private:
  struct One {
    std::thread serving;
    std::optional<Status> ended;
  };
  DriveMounts() = default;

  std::filesystem::path base_;
  std::unique_ptr<service::Service> svc_;
  std::string token_;
  std::vector<One> mounts_;
  DriveOptions opts_;
};

// fsync of the mount's root directory: the mount hands over every file's
// unsent content and waits until all it recorded is committed. 0 or errno.
int FsyncMount(const std::filesystem::path& mnt);

// Waits until pred holds or the deadline passes; true when it held. Looks
// every 20 ms.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline);

}  // namespace vantrel::fuse::testing
