// A fake of the mount object's FUSE-style requests with a real namespace kept
// in memory, for tests of the attachment through the kernel. It counts the
// lookups it hands out per inode, as the core does, so that a test can check
// that the attachment gives back every count the kernel never received.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "volume/client/ops.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::fuse::testing {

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

  // ReadDirPlus then returns twice the entries that fit into the room.
  void Overfill(bool on) { overfill_ = on; }

  // Lookup counts held by the kernel, summed over all inodes.
  int64_t HeldLookups();
  int64_t opens() const { return opens_.load(); }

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

 private:
  struct Node {
    uint64_t ino = 0;
    uint32_t mode = 0;
    std::string content;  // files and link targets
    std::map<std::string, uint64_t> children;
    uint64_t parent = 1;
    int64_t kref = 0;
  };
  struct Listing {
    uint64_t dir = 0;
    std::vector<client::DirEntry> ents;
  };
  uint64_t AddLocked(uint64_t parent, const std::string& name, uint32_t mode, std::string content)
      REQUIRES(mu_);
  client::FuseAttr AttrLocked(const Node& n) REQUIRES(mu_);
  void FillEntryLocked(Node& n, client::EntryReply* out) REQUIRES(mu_);
  std::vector<client::DirEntry> ListLocked(const Node& d) REQUIRES(mu_);

  std::mutex mu_;  // guards everything below; a leaf
  std::map<uint64_t, Node> nodes_ GUARDED_BY(mu_);
  std::map<uint64_t, Listing> handles_ GUARDED_BY(mu_);
  uint64_t nextIno_ GUARDED_BY(mu_) = 2;
  uint64_t nextHandle_ GUARDED_BY(mu_) = 0;
  std::function<void()> onPlus_ GUARDED_BY(mu_);
  std::atomic<int64_t> opens_{0};
  std::atomic<bool> overfill_{false};
};

}  // namespace vantrel::fuse::testing
