// A mount over the in-memory fake drive with a cache directory of its own
// (removed at the end), for the tests of local changes: helpers that make
// items and read the queue back without repeating the request records. The
// directory reports a disk with room to spare (OpenRoomyDir) whatever the
// machine's disk has free; a test about free space gives its own Disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "volume/client/fs.h"
#include "volume/client/testing/fake_drive.h"
#include "volume/objstore/memstore.h"

namespace vantrel::client::testing {

class LocalMount {
 public:
  // mapOwner false keeps the owners that requests give; notify gives the
  // mount a front end that records the notices it receives.
  explicit LocalMount(bool mapOwner = true, bool cacheDir = true, bool notify = false);
  // A mount whose configuration tune changes last, at every open (a test of
  // the commit sender turns WriteBack on and answers Commit in exchange).
  explicit LocalMount(std::function<void(Config&)> tune);
  ~LocalMount();

  // Starts the mount (again, after close()).
  void open();
  void close();
  // Ends the mount as a kill does: its tasks stop where they are, nothing is
  // handed over or synced, no Bye is said, and the hold on the cache
  // directory goes with the process. What the journal and the staged blocks
  // made durable is what the next open finds.
  void kill();

  FS& fs() { return *fs_; }
  FakeDrive& drive() { return drive_; }
  // The object store, one for every open, as a service's store outlives
  // its mounts.
  objstore::MemStore& store() { return *store_; }
  const std::string& dir() const { return dir_; }

  // Requests with the checks every test repeats; they return the new inode
  // (0 after a failed ASSERT-like EXPECT).
  uint64_t mkdir(uint64_t parent, const std::string& name, uint32_t mode = 0755);
  // Creates and opens a file (one open to Release).
  uint64_t create(uint64_t parent, const std::string& name, uint32_t mode = 0644);
  int write(uint64_t ino, uint64_t off, const std::string& bytes, uint32_t uid = 501);
  std::string read(uint64_t ino, uint64_t off, size_t n);
  FuseAttr attr(uint64_t ino);
  uint64_t lookup(uint64_t parent, const std::string& name);  // 0 when missing
  int setSize(uint64_t ino, uint64_t size);

  // The queue as it stands, copied under mu.
  std::vector<proto::Op> ops();
  // What the journal on the disk holds now (after a sync), and its operations.
  std::optional<Recovered> journal();
  std::vector<JOp> journalOps();
  // The number of notices the front end has received so far, and a wait (up
  // to 60 s) until it has received n after the first `from` of them; false
  // if not.
  size_t noticeMark();
  bool awaitNotice(const inval& n, size_t from = 0);

  // The mount's monotonic clock: it moves only when a test moves it, so
  // listings stay fresh and the sender's lateness is the test's to choose.
  std::atomic<int64_t> clock{1'000'000'000'000};

  // Requests of a caller with these ids.
  Caller who{501, 20, 022};

 private:
  FakeDrive drive_;
  std::string dir_;
  bool mapOwner_ = true;
  bool notify_ = false;
  std::mutex noticeMu_;
  std::condition_variable noticed_;
  std::vector<inval> notices_;  // under noticeMu_
  std::shared_ptr<objstore::MemStore> store_ = std::make_shared<objstore::MemStore>();
  std::function<void(Config&)> tune_;
  std::unique_ptr<FS> fs_;
};

}  // namespace vantrel::client::testing
