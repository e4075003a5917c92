// Two mounts of one drive of the reference service racing on one file and on
// one name: what the service decides, and what each mount shows afterwards.
// Each mount sends only when a caller waits for it (fsync), so a test orders
// the commits itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "volume/client/fs.h"
#include "volume/client/testing/mount_calls.h"
#include "volume/client/testing/service_mount.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;
using testing::Lookup;

class Reconcile : public testing::ServiceMountFixture {
 protected:
  void Tune(service::Options& o) override {
    o.pollHold = std::chrono::milliseconds(200);  // a held Poll ends soon after Close
    o.pollRecheck = std::chrono::milliseconds(100);
  }

  void SetUp() override {
    ServiceFixture::SetUp();
    a_ = mount("a");
    b_ = mount("b");
  }

  void TearDown() override {
    for (auto* m : {&a_, &b_}) {
      if (*m) (*m)->Close();
      m->reset();
    }
    ServiceFixture::TearDown();
  }

  std::unique_ptr<FS> mount(const std::string& label) {
    Config c = MountConfig("cache-" + label, label);
    c.Timeout = 30s;
    // Nothing is sent until someone waits for it.
    c.Interval = std::chrono::hours(1);
    return Start(std::move(c));
  }

  static uint64_t Make(FS& m, uint64_t parent, const std::string& name) {
    CreateReply c;
    EXPECT_EQ(m.Create(who, parent, name, 0644, 0, &c), kOK) << name;
    return c.entry.nodeid;
  }
  static void Write(FS& m, uint64_t ino, const std::string& bytes) {
    WriteReply w;
    ASSERT_EQ(m.Write(who, ino, 0, bytes, &w), kOK);
  }
  static std::string Read(FS& m, uint64_t ino) {
    std::string out;
    EXPECT_EQ(m.Read(ino, 0, 1 << 20, &out), kOK);
    return out;
  }
  static FuseAttr Attr(FS& m, uint64_t ino) {
    AttrReply a;
    EXPECT_EQ(m.GetAttr(ino, &a), kOK);
    return a.attr;
  }
  static int Chmod(FS& m, uint64_t ino, uint32_t mode) {
    SetAttrRequest req;
    req.valid = kSetMode;
    req.mode = mode;
    AttrReply a;
    return m.SetAttr(ino, req, &a);
  }
  // A file both mounts hold with this content, committed.
  std::pair<uint64_t, uint64_t> Shared(const std::string& name, const std::string& bytes) {
    uint64_t fa = Make(*a_, 1, name);
    Write(*a_, fa, bytes);
    EXPECT_EQ(a_->Fsync(fa), kOK);
    uint64_t fb = 0;
    EXPECT_TRUE(Eventually([&] { return (fb = Lookup(*b_, 1, name)) != 0; }));
    OpenReply o;
    EXPECT_EQ(b_->Open(fb, 0, &o), kOK);
    EXPECT_EQ(Read(*b_, fb), bytes);
    return {fa, fb};
  }

  static inline const Caller who{501, 20, 022};
  std::unique_ptr<FS> a_, b_;
};

TEST_F(Reconcile, TheLaterOfTwoWritesToOneFileWinsOnBothMounts) {
  vantrel::testing::LogCapture log;
  uint64_t fa, fb;
  std::tie(fa, fb) = Shared("f", "the first content");
  // A writes and commits first; B's write is the later one and is sent
  // against what it read, so it wins whole.
  Write(*a_, fa, "written by a");
  Write(*b_, fb, "written by b, later");
  ASSERT_EQ(a_->Fsync(fa), kOK);
  ASSERT_EQ(b_->Fsync(fb), kOK);
  EXPECT_EQ(Read(*b_, fb), "written by b, later");
  EXPECT_TRUE(Eventually([&] { return Read(*a_, fa) == "written by b, later"; })) << Read(*a_, fa);
  EXPECT_EQ(Attr(*a_, fa).size, 19u);
  bool said = false;
  for (const std::string& l : log.lines()) {
    said = said || l.find("the file \"f\" (inode " + std::to_string(fb) +
                          ") was changed by another mount meanwhile; this mount's change is "
                          "the later one") != std::string::npos;
  }
  EXPECT_TRUE(said);
  EXPECT_EQ(b_->status().Conflicts, 0) << "the later change lost nothing";
}

TEST_F(Reconcile, AnEarlierWriteCommittedLaterKeepsTheOtherContentAndTakesItsAttributes) {
  vantrel::testing::LogCapture log;
  uint64_t fa, fb;
  std::tie(fa, fb) = Shared("f", "the first content");
  // B changes the mode and writes first, A writes later; A commits first.
  ASSERT_EQ(Chmod(*b_, fb, 0600), kOK);
  Write(*b_, fb, "written by b, earlier");
  std::this_thread::sleep_for(5ms);  // distinct modification times
  Write(*a_, fa, "written by a");
  ASSERT_EQ(a_->Fsync(fa), kOK);
  ASSERT_EQ(b_->Fsync(fb), kOK);
  // B's map is loaded again: its content is A's, its mode B's.
  std::string want = "written by a";
  want += std::string("the first content").substr(want.size());
  EXPECT_EQ(Read(*b_, fb), want);
  EXPECT_EQ(Attr(*b_, fb).mode & 07777, 0600u);
  EXPECT_EQ(Attr(*b_, fb).size, want.size());
  EXPECT_TRUE(Eventually([&] { return (Attr(*a_, fa).mode & 07777) == 0600; }));
  EXPECT_EQ(Read(*a_, fa), want);
  int said = 0;
  for (const std::string& l : log.lines()) {
    said += l.find("the file \"f\" (inode " + std::to_string(fb) +
                   ") was changed by another mount meanwhile; the other mount's change is the "
                   "later one: the file keeps its content, and this mount's change of it was not "
                   "taken") != std::string::npos;
  }
  EXPECT_EQ(said, 1);
  // B's bytes are gone from the drive: B's user finds why in its conflict
  // log and its count; A's change was taken and A has nothing to say.
  EXPECT_EQ(b_->status().Conflicts, 1);
  EXPECT_NE(b_->Conflicts(61440).find("  write /f  another mount changed the file later"),
            std::string::npos)
      << b_->Conflicts(61440);
  EXPECT_EQ(a_->status().Conflicts, 0);
  EXPECT_EQ(a_->Conflicts(61440), "");
}

TEST_F(Reconcile, TwoCreatesOfOneNameBecomeOneInodeOnBothMounts) {
  // Neither mount knows of the other's create when it makes its own.
  uint64_t fa = Make(*a_, 1, "same");
  uint64_t fb = Make(*b_, 1, "same");
  Write(*a_, fa, "made by a");
  Write(*b_, fb, "made by b");
  EntryReply e;
  ASSERT_EQ(a_->Mkdir(who, 1, "dir", 0755, &e), kOK);
  const uint64_t da = e.nodeid;
  ASSERT_EQ(b_->Mkdir(who, 1, "dir", 0755, &e), kOK);
  const uint64_t db = e.nodeid;
  ASSERT_NE(fa, fb);
  ASSERT_NE(da, db);
  uint64_t inA = Make(*a_, da, "from-a");
  uint64_t inB = Make(*b_, db, "from-b");
  ASSERT_EQ(a_->FsyncDir(1), kOK);
  ASSERT_EQ(b_->FsyncDir(1), kOK);

  // B's creates were merged into A's inodes; B answers under them now, and
  // under its own numbers still (the kernel holds them).
  EXPECT_EQ(Lookup(*b_, 1, "same"), fa);
  EXPECT_EQ(Lookup(*b_, 1, "dir"), da);
  EXPECT_EQ(Attr(*b_, fb).ino, fa);
  EXPECT_EQ(Read(*b_, fb), "made by b") << "the later create's content is the file's";
  EXPECT_EQ(Lookup(*b_, da, "from-b"), inB);
  EXPECT_TRUE(Eventually([&] { return Lookup(*b_, da, "from-a") == inA; }));
  EXPECT_TRUE(Eventually([&] { return Read(*a_, fa) == "made by b"; })) << Read(*a_, fa);
  EXPECT_TRUE(Eventually([&] { return Lookup(*a_, da, "from-b") == inB; }));
  EXPECT_EQ(Lookup(*a_, 1, "same"), fa);

  // A later change made on B under its own number reaches the kept inode.
  Write(*b_, fb, "changed by b");
  ASSERT_EQ(b_->Fsync(fb), kOK);
  EXPECT_TRUE(Eventually([&] { return Read(*a_, fa) == "changed by b"; })) << Read(*a_, fa);
  std::vector<Entry> names;
  ASSERT_EQ(a_->Entries(1, &names), kOK);
  int same = 0;
  for (const Entry& n : names) same += n.Name == "same";
  EXPECT_EQ(same, 1);
}

TEST_F(Reconcile, AStaleChangeOfAttributesAloneTakesTheOtherMountsContent) {
  uint64_t fa, fb;
  std::tie(fa, fb) = Shared("f", "the first content");
  // B changes only the mode, on the version it knows; A's write reaches the
  // service first.
  ASSERT_EQ(Chmod(*b_, fb, 0600), kOK);
  Write(*a_, fa, "written by a, longer than before");
  ASSERT_EQ(a_->Fsync(fa), kOK);
  ASSERT_EQ(b_->Fsync(fb), kOK);
  EXPECT_TRUE(Eventually([&] { return (Attr(*a_, fa).mode & 07777) == 0600; }));
  EXPECT_EQ(Read(*a_, fa), "written by a, longer than before");
  EXPECT_EQ(Attr(*b_, fb).mode & 07777, 0600u);
  EXPECT_TRUE(Eventually([&] { return Read(*b_, fb) == "written by a, longer than before"; }))
      << Read(*b_, fb);
}

TEST_F(Reconcile, AFileMadeInAMergedDirectoryBehindItsBatchReachesTheKeptDirectory) {
  EntryReply e;
  ASSERT_EQ(a_->Mkdir(who, 1, "dir", 0755, &e), kOK);
  const uint64_t kept = e.nodeid;
  ASSERT_EQ(b_->Mkdir(who, 1, "dir", 0755, &e), kOK);
  const uint64_t made = e.nodeid;
  const uint64_t big = Make(*b_, made, "big");
  const std::string bytes(2 << 20, 'b');  // a block of its own, uploaded first
  Write(*b_, big, bytes);
  ASSERT_EQ(a_->FsyncDir(1), kOK);
  // B's upload fails a few times, so its create waits behind the directory's
  // batch, which the service merges into A's directory; the create then goes
  // under the kept number.
  svc_->faults()->BreakUploads(service::UploadFault{}, 3);
  ASSERT_EQ(b_->FsyncDir(1), kOK);
  EXPECT_EQ(Lookup(*b_, 1, "dir"), kept);
  EXPECT_EQ(Lookup(*b_, kept, "big"), big);
  EXPECT_EQ(Attr(*b_, made).ino, kept);
  uint64_t seen = 0;
  EXPECT_TRUE(Eventually([&] { return (seen = Lookup(*a_, kept, "big")) != 0; }));
  EXPECT_EQ(seen, big);
  OpenReply o;
  ASSERT_EQ(a_->Open(seen, 0, &o), kOK);
  std::string got, chunk;
  for (uint64_t off = 0;; off += chunk.size()) {
    ASSERT_EQ(a_->Read(seen, off, 1 << 20, &chunk), kOK);
    if (chunk.empty()) break;
    got += chunk;
  }
  EXPECT_TRUE(got == bytes) << got.size();
  EXPECT_EQ(b_->status().Conflicts, 0) << "nothing was refused";
}

}  // namespace
}  // namespace vantrel::client
