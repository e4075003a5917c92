// A fake of the mount object's FUSE-style requests with a real namespace kept
// in memory, for tests of the front ends (the FUSE attachment through the
// kernel, the bridge behind the C interface). It counts the
// lookups it hands out per inode, as the core does, so that a test can check
// that the attachment gives back every count the kernel never received.
//
// It takes changes as the mount object does, with the same answers: items
// are made with the caller's owner and umask, renames honour the no-replace
// flag and refuse the others, writes and sizes stop at 2^56 bytes, and a
// write by a caller other than root clears the set-user-id bits. Nothing is
// sent anywhere, so the syncs only count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "volume/client/ops.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client::testing {

class FakeCore : public client::Ops {
 public:
  FakeCore();

  // Namespace set-up and changes (as another mount's changes would arrive).
  uint64_t AddDir(uint64_t parent, const std::string& name);
  uint64_t AddFile(uint64_t parent, const std::string& name, std::string content);
  uint64_t AddLink(uint64_t parent, const std::string& name, const std::string& target);
  void Remove(uint64_t parent, const std::string& name);
  void SetContent(uint64_t ino, std::string content);

  // Called after a directory handle's listing is taken and before its lookup
  // records are filled: lets a test remove entries in between.
  void OnReadDirPlus(std::function<void()> f);

  // Called at the start of every request that makes an item, before it looks
  // at the tree: lets a test hold such requests.
  void OnMake(std::function<void()> f);

  // ReadDirPlus then returns twice the entries that fit into the room.
  void Overfill(bool on) { overfill_ = on; }

  // Lookups of `name` then wait, as a request waits for a service that does
  // not answer, until their request is interrupted (EINTR) or EndWaits is
  // called (EIO). held() counts those waiting now.
  void HoldLookups(const std::string& name);
  int held();
  // Returns once at least n lookups wait.
  void WaitHeld(int n);
  void EndWaits() override;

  // Lookup counts held by the kernel, summed over all inodes.
  int64_t HeldLookups();
  // Lookup counts held on one inode.
  int64_t HeldLookups(uint64_t ino);
  int64_t opens() const { return opens_.load(); }
  int64_t syncs() const { return syncs_.load(); }
  // The bytes of a file (or a link's target) as the core holds them.
  std::string Content(uint64_t ino);
  // The item `name` of a directory, 0 when there is none.
  uint64_t Child(uint64_t parent, const std::string& name);

  int Lookup(uint64_t parent, std::string_view name, client::EntryReply* out) override;
  int GetAttr(uint64_t ino, client::AttrReply* out) override;
  int Entries(uint64_t ino, std::vector<client::Entry>* out) override;
  int OpenDir(uint64_t ino, uint64_t* handle) override;
  int ReadDir(uint64_t handle, uint64_t offset, size_t room,
              std::vector<client::DirEntry>* out) override;
  int ReadDirPlus(uint64_t handle, uint64_t offset, size_t room,
                  std::vector<client::DirEntryPlus>* out) override;
  int ReleaseDir(uint64_t handle) override;
  void Forget(uint64_t ino, uint64_t count) override;
  client::StatFsReply StatFs() override;
  int Readlink(uint64_t ino, std::string* out) override;
  int Open(uint64_t ino, uint32_t flags, client::OpenReply* out) override;
  int Read(uint64_t ino, uint64_t off, size_t size, std::string* out) override;
  int Flush(uint64_t ino) override;
  int Release(uint64_t ino) override;

  int Create(const client::Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
             uint32_t flags, client::CreateReply* out) override;
  int Mknod(const client::Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
            uint32_t rdev, client::EntryReply* out) override;
  int Mkdir(const client::Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
            client::EntryReply* out) override;
  int Symlink(const client::Caller& who, uint64_t parent, std::string_view target,
              std::string_view name, client::EntryReply* out) override;
  int Unlink(uint64_t parent, std::string_view name) override;
  int Rmdir(uint64_t parent, std::string_view name) override;
  int Rename(uint64_t parent, std::string_view name, uint64_t newParent, std::string_view newName,
             uint32_t flags) override;
  int SetAttr(uint64_t ino, const client::SetAttrRequest& in, client::AttrReply* out) override;
  int Write(const client::Caller& who, uint64_t ino, uint64_t offset, std::string_view data,
            client::WriteReply* out) override;
  int Fsync(uint64_t ino) override;
  int FsyncDir(uint64_t ino) override;

 private:
  struct Node {
    uint64_t ino = 0;
    uint32_t mode = 0;
    std::string content;  // files and link targets
    std::map<std::string, uint64_t> children;
    uint64_t parent = 1;
    int64_t kref = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t atime = 0, mtime = 0, ctime = 0;  // nanoseconds since the epoch
  };
  struct Listing {
    uint64_t dir = 0;
    std::vector<client::DirEntry> ents;
  };
  uint64_t AddLocked(uint64_t parent, const std::string& name, uint32_t mode, std::string content)
      REQUIRES(mu_);
  // The shared step of every creation: checks the name and the parent, then
  // adds the item owned by the caller and fills its entry.
  int MakeLocked(const client::Caller& who, uint64_t parent, std::string_view name, uint32_t mode,
                 std::string target, client::EntryReply* out) REQUIRES(mu_);
  // The directory `ino`, or the error for a number that is none.
  int DirLocked(uint64_t ino, Node** out) REQUIRES(mu_);
  int RemoveLocked(uint64_t parent, std::string_view name, bool dir) REQUIRES(mu_);
  void OpenLocked(Node& n, uint32_t flags, client::OpenReply* out) REQUIRES(mu_);
  client::FuseAttr AttrLocked(const Node& n) REQUIRES(mu_);
  void FillEntryLocked(Node& n, client::EntryReply* out) REQUIRES(mu_);
  std::vector<client::DirEntry> ListLocked(const Node& d) REQUIRES(mu_);

  std::mutex mu_;  // guards everything below; a leaf
  std::map<uint64_t, Node> nodes_ GUARDED_BY(mu_);
  std::map<uint64_t, Listing> handles_ GUARDED_BY(mu_);
  uint64_t nextIno_ GUARDED_BY(mu_) = 2;
  uint64_t nextHandle_ GUARDED_BY(mu_) = 0;
  std::function<void()> onPlus_ GUARDED_BY(mu_);
  std::function<void()> onMake_ GUARDED_BY(mu_);
  void RunOnMake() EXCLUDES(mu_);
  std::string hold_ GUARDED_BY(mu_);
  int held_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  std::condition_variable_any holdCv_;  // EndWaits was called
  std::atomic<int64_t> opens_{0};
  std::atomic<int64_t> syncs_{0};
  std::atomic<bool> overfill_{false};
};

}  // namespace vantrel::client::testing
