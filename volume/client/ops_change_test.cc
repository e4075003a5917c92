// Namespace changes of one mount: what every later request sees at once, the
// operations they queue, and the statuses of the cases that must change
// nothing.
#include <gtest/gtest.h>

#include <functional>

#include "volume/client/testing/local_mount.h"
#include "volume/client/testing/write_back.h"

namespace vantrel::client {
namespace {

using testing::LocalMount;


TEST(OpsChange, MakingItemsShowsThemAtOnceAndQueuesOneCreateEach) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t d = m.mkdir(1, "d");
  uint64_t f = m.create(d, "f");
  EntryReply e;
  ASSERT_EQ(fs.Symlink(m.who, d, "../elsewhere", "l", &e), kOK);
  // Taken before Mknod reuses `e`; from there on e.nodeid is the fifo's number, which the last
  // mode check reads.
  uint64_t l = e.nodeid;
  ASSERT_EQ(fs.Mknod(m.who, d, "fifo", 0010644, 0, &e), kOK);

  EXPECT_EQ(m.lookup(1, "d"), d);
  EXPECT_EQ(m.lookup(d, "f"), f);
  EXPECT_EQ(m.attr(f).mode, kTypeFile | 0644);
  EXPECT_EQ(m.attr(d).mode, kTypeDir | 0755);
  // Still 2 although d now holds a file, a symlink and a fifo: only subdirectories add to a
  // directory's count.
  EXPECT_EQ(m.attr(d).nlink, 2u);
  EXPECT_EQ(m.attr(1).nlink, 3u) << "a new directory raises its parent's link count";
  EXPECT_EQ(m.attr(l).mode, kTypeLink | 0777);
  // A symlink's size is the length of its target: "../elsewhere" is 3 + 9 = 12 bytes.
  EXPECT_EQ(m.attr(l).size, 12u);
  std::string target;
  ASSERT_EQ(fs.Readlink(l, &target), kOK);
  EXPECT_EQ(target, "../elsewhere");
  EXPECT_EQ(m.attr(e.nodeid).mode, 0010644u);

  // The operations stand in request order: ops[0] is d, ops[1] f, ops[2] the symlink and ops[3]
  // the fifo. The indexes below rely on that.
  std::vector<proto::Op> ops = m.ops();
  ASSERT_EQ(ops.size(), 4u);
  for (const proto::Op& op : ops) EXPECT_EQ(op.Kind, kOpCreate);
  EXPECT_EQ(ops[0].Dir, 1u);
  EXPECT_EQ(ops[0].Name, "d");
  EXPECT_TRUE(ops[0].IsDir);
  EXPECT_EQ(ops[2].Target, "../elsewhere");
  EXPECT_EQ(ops[1].Attr.Uid, 1000u) << "items made here belong to the drive's user";
  // Versions are mount number x 2^32 + the mount's counter, one per change.
  uint64_t num = fs.num.load();
  EXPECT_EQ(ops[0].New, (uint64_t{num} << 32) + 1);
  EXPECT_EQ(ops[3].New, (uint64_t{num} << 32) + 4);
  std::unique_lock<SpreadLock> lk(fs.mu);
  // The directory, the symlink and the fifo count here as well as the file. roomForFile adds this
  // number to the reported usage when it checks the file quota.
  EXPECT_EQ(fs.pendCreates, 4);
  EXPECT_EQ(fs.table.find(d)->ds().pendNames.at("f"), 1);
}

TEST(OpsChange, RequestsThatMustChangeNothing) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t d = m.mkdir(1, "d");
  uint64_t f = m.create(d, "f");
  m.create(d, "g");
  // `sub` gets a child and `other` stays empty, so the rename of `other` onto `sub` can fail only
  // because of what the target holds.
  uint64_t sub = m.mkdir(d, "sub");
  m.create(sub, "inner");
  m.mkdir(d, "other");
  EntryReply e;
  CreateReply c;
  // The cases run in order on one mount and share the names made above, so each must leave those
  // names as they were for the ones after it. The replies `e` and `c` are captured by reference
  // and their contents are never checked.
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  } cases[] = {
      {"mkdir over a file", [&] { return fs.Mkdir(m.who, d, "f", 0755, &e); }, kEEXIST},
      {"exclusive create", [&] { return fs.Create(m.who, d, "f", 0644, kOpenExcl, &c); },
       kEEXIST},
      {"create over a directory", [&] { return fs.Create(m.who, d, "sub", 0644, 0, &c); },
       kEISDIR},
      {"long name", [&] { return fs.Mkdir(m.who, d, std::string(256, 'x'), 0755, &e); },
       kENAMETOOLONG},
      {"dot name", [&] { return fs.Mkdir(m.who, d, "..", 0755, &e); }, kEINVAL},
      {"link without target", [&] { return fs.Symlink(m.who, d, "", "l", &e); }, kEINVAL},
      {"hard link", [&] { return fs.Link(f, d, "h", &e); }, kEPERM},
      {"make in a file", [&] { return fs.Mkdir(m.who, f, "x", 0755, &e); }, kENOTDIR},
      {"unlink missing", [&] { return fs.Unlink(d, "nothing"); }, kENOENT},
      {"unlink a directory", [&] { return fs.Unlink(d, "sub"); }, kEISDIR},
      {"rmdir a file", [&] { return fs.Rmdir(d, "f"); }, kENOTDIR},
      {"rmdir non-empty", [&] { return fs.Rmdir(d, "sub"); }, kENOTEMPTY},
      {"rename missing", [&] { return fs.Rename(d, "nothing", d, "x", 0); }, kENOENT},
      {"rename no-replace", [&] { return fs.Rename(d, "f", d, "g", kRenameNoReplace); }, kEEXIST},
      {"rename file onto dir", [&] { return fs.Rename(d, "f", d, "sub", 0); }, kEISDIR},
      {"rename dir onto file", [&] { return fs.Rename(d, "sub", d, "f", 0); }, kENOTDIR},
      {"rename onto non-empty dir", [&] { return fs.Rename(d, "other", d, "sub", 0); },
       kENOTEMPTY},
      {"rename dir below itself", [&] { return fs.Rename(1, "d", sub, "d", 0); }, kEINVAL},
      {"rename unknown flags", [&] { return fs.Rename(d, "f", d, "x", 8); }, kEINVAL},
      {"rename long name", [&] { return fs.Rename(d, "f", d, std::string(256, 'y'), 0); },
       kENAMETOOLONG},
  };
  // Both baselines are taken after the setup, whose own creates are still queued. The root stands
  // at 3 links (2 plus d) and d at 4 (2 plus sub and other), so a directory request that adjusted
  // a count before it failed would show.
  size_t queued = m.ops().size();
  uint64_t root = m.attr(1).nlink, dn = m.attr(d).nlink;
  // This `c` hides the CreateReply of the same name only inside the loop; the lambdas still write
  // to the outer one.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.err) << c.what;
  EXPECT_EQ(m.ops().size(), queued) << "a failed request queues nothing";
  EXPECT_EQ(m.attr(1).nlink, root);
  EXPECT_EQ(m.attr(d).nlink, dn);
  // f was the target of failed creates, an rmdir and a directory rename, and the source of several
  // failed renames; its name must still lead to the same inode.
  EXPECT_EQ(m.lookup(d, "f"), f);
  // Renaming a name onto itself succeeds and records nothing.
  EXPECT_EQ(fs.Rename(d, "f", d, "f", 0), kOK);
  EXPECT_EQ(m.ops().size(), queued);
}

TEST(OpsChange, RemovingAndRenamingKeepLinkCountsAndNames) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t a = m.mkdir(1, "a");
  uint64_t b = m.mkdir(1, "b");
  uint64_t sub = m.mkdir(a, "sub");
  uint64_t f = m.create(a, "f");
  uint64_t g = m.create(b, "g");
  ASSERT_EQ(fs.Rename(a, "sub", b, "moved", 0), kOK);
  // Moving a directory moves one link between the parents: a falls from 3 to 2 and b rises from 2
  // to 3.
  EXPECT_EQ(m.attr(a).nlink, 2u);
  EXPECT_EQ(m.attr(b).nlink, 3u);
  EXPECT_EQ(m.lookup(b, "moved"), sub);
  // The helper answers 0 for a name that does not exist.
  EXPECT_EQ(m.lookup(a, "sub"), 0u);
  // A file replaces another: the other is gone, the rename names it.
  ASSERT_EQ(fs.Rename(a, "f", b, "g", 0), kOK);
  EXPECT_EQ(m.lookup(b, "g"), f);
  AttrReply at;
  EXPECT_EQ(fs.GetAttr(g, &at), kOK) << "the replaced file is still open";
  std::vector<proto::Op> ops = m.ops();
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops.back().Kind, kOpRename);
  // The replaced file's number travels in the rename itself, so the last operation is the rename
  // and no separate remove follows it.
  EXPECT_EQ(ops.back().Replaced, g);
  EXPECT_EQ(ops.back().Dir2, b);
  ASSERT_EQ(fs.Rmdir(b, "moved"), kOK);
  EXPECT_EQ(m.attr(b).nlink, 2u);
  EXPECT_EQ(m.ops().back().Kind, kOpRemove);
  EXPECT_TRUE(m.ops().back().IsDir);
  // Release of the replaced file's last open takes it out of the table.
  ASSERT_EQ(fs.Release(g), kOK);
  EXPECT_EQ(fs.GetAttr(g, &at), kESTALE);
}

TEST(OpsChange, SetgidDirectoriesPassTheirGroupOn) {
  // With the owner mapped, a change of group would be dropped, as the attribute test below shows
  // for chown, and there would be no group to inherit.
  LocalMount m(/*mapOwner=*/false);
  FS& fs = m.fs();
  uint64_t d = m.mkdir(1, "d", 02775);
  SetAttrRequest req;
  req.valid = kSetGid;
  req.gid = 77;
  AttrReply a;
  ASSERT_EQ(fs.SetAttr(d, req, &a), kOK);
  uint64_t f = m.create(d, "f");
  uint64_t sub = m.mkdir(d, "sub");
  EXPECT_EQ(m.attr(f).gid, 77u);
  EXPECT_EQ(m.attr(sub).gid, 77u);
  EXPECT_EQ(m.attr(sub).mode & 02000, 02000u) << "a new subdirectory is setgid too";
  // A file takes the directory's group but not the setgid bit, which only subdirectories carry on.
  EXPECT_EQ(m.attr(f).mode & 02000, 0u);
  EXPECT_EQ(m.attr(f).uid, 501u) << "without MapOwner the caller owns what it makes";
}

TEST(OpsChange, CreateWithoutExclOpensTheExistingFileAndTruncatesWithOTrunc) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 0, "hello"), kOK);
  CreateReply c;
  ASSERT_EQ(fs.Create(m.who, 1, "f", 0600, 0, &c), kOK);
  EXPECT_EQ(c.entry.nodeid, f);
  EXPECT_EQ(m.read(f, 0, 10), "hello");
  ASSERT_EQ(fs.Create(m.who, 1, "f", 0600, kOpenTrunc, &c), kOK);
  EXPECT_EQ(m.attr(f).size, 0u);
  // The bytes written before the truncation must not come back, wherever they were held; the read
  // is answered from the new size of 0.
  EXPECT_EQ(m.read(f, 0, 10), "");
  std::unique_lock<SpreadLock> lk(fs.mu);
  // The helper's create and the two Create calls each opened the file, so three releases are owed.
  EXPECT_EQ(fs.table.find(f)->opens, 3);
  EXPECT_EQ(fs.table.find(f)->pins, 0) << "the handed-out node is unpinned";
}

TEST(OpsChange, AttributeChangesFoldUntilARenameAndOnlyRealChangesRecord) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  testing::AckUpTo(fs, fs.logTail());  // the create is sent: nothing to fold into
  AttrReply a;
  SetAttrRequest chmod;
  chmod.valid = kSetMode;
  chmod.mode = 0600;
  ASSERT_EQ(fs.SetAttr(f, chmod, &a), kOK);
  chmod.mode = 0640;
  ASSERT_EQ(fs.SetAttr(f, chmod, &a), kOK);
  std::vector<proto::Op> ops = m.ops();
  ASSERT_EQ(ops.size(), 1u) << "two changes within the interval are one operation";
  EXPECT_EQ(ops[0].Kind, kOpAttr);
  EXPECT_EQ(ops[0].Attr.Mode, kTypeFile | 0640);
  uint64_t first = ops[0].New;
  // The low 32 bits of a version are the mount's counter, and the create was this mount's first
  // change, hence 1.
  EXPECT_EQ(ops[0].Base & 0xffffffff, 1u) << "based on the create's version";

  // The same mode again, and an owner change under MapOwner: nothing.
  ASSERT_EQ(fs.SetAttr(f, chmod, &a), kOK);
  SetAttrRequest chown;
  chown.valid = kSetUid | kSetGid;
  chown.uid = 7;
  // Seconds and nanoseconds are joined into one number, so a single comparison shows whether the
  // ignored requests touched the time.
  int64_t ctime = m.attr(f).ctime.sec * 1'000'000'000 + m.attr(f).ctime.nsec;
  ASSERT_EQ(fs.SetAttr(f, chown, &a), kOK);
  EXPECT_EQ(m.ops().size(), 1u);
  EXPECT_EQ(m.attr(f).ctime.sec * 1'000'000'000 + m.attr(f).ctime.nsec, ctime);

  // chmod, rename, chmod: the rename ends the folding window.
  ASSERT_EQ(fs.Rename(1, "f", 1, "g", 0), kOK);
  chmod.mode = 0604;
  ASSERT_EQ(fs.SetAttr(f, chmod, &a), kOK);
  ops = m.ops();
  ASSERT_EQ(ops.size(), 3u);
  // The first operation keeps its version, so the later chmod did not reach back over the rename
  // to fold into it.
  EXPECT_EQ(ops[0].New, first);
  EXPECT_EQ(ops[2].Kind, kOpAttr);
  // The base is the version of the previous attribute change, not of the rename between them: a
  // rename leaves the file's attribute version alone.
  EXPECT_EQ(ops[2].Base, first);

  // Only the size: a truncation, no attribute operation.
  SetAttrRequest size;
  size.valid = kSetSize;
  size.size = 10;
  ASSERT_EQ(fs.SetAttr(f, size, &a), kOK);
  EXPECT_EQ(a.attr.size, 10u);
  EXPECT_EQ(m.ops().size(), 3u) << "the truncation waits for its hand-over";
  ASSERT_EQ(fs.Flush(f), kOK);
  ops = m.ops();
  // Flush hands the size over, and since no rename came after the last chmod, it joins ops[2]
  // instead of adding a fourth operation.
  ASSERT_EQ(ops.size(), 3u) << "folded into the attribute change";
  EXPECT_EQ(ops[2].Kind, kOpAttr) << "growing is no truncation and carries no block";
  EXPECT_EQ(ops[2].Attr.Size, 10u);
}

TEST(OpsChange, AFileRemovedWhileOpenStaysReadableUntilItsLastClose) {
  LocalMount m;
  FS& fs = m.fs();
  uint64_t f = m.create(1, "f");
  ASSERT_EQ(m.write(f, 0, "kept"), kOK);
  ASSERT_EQ(fs.Unlink(1, "f"), kOK);
  EXPECT_EQ(m.lookup(1, "f"), 0u);
  // Reads and writes go by node number, so they keep working once the name is gone. The write at
  // offset 4 continues right after the 4 bytes of "kept".
  EXPECT_EQ(m.read(f, 0, 10), "kept");
  ASSERT_EQ(m.write(f, 4, "+more"), kOK);
  EXPECT_EQ(m.read(f, 0, 20), "kept+more");
  EXPECT_EQ(fs.Flush(f), kOK);
  EXPECT_EQ(m.attr(f).nlink, 0u);
  // Its content is never sent, so it is bounded.
  WriteReply n;
  // One byte more than 64 MiB in a single write is refused.
  EXPECT_EQ(fs.Write(m.who, f, 0, std::string((64 << 20) + 1, 'x'), &n), kENOSPC);
  ASSERT_EQ(fs.Release(f), kOK);
  AttrReply a;
  EXPECT_EQ(fs.GetAttr(f, &a), kESTALE);
  std::unique_lock<SpreadLock> lk(fs.mu);
  // demand() adds up the unsent bytes of each file in `dirty`, so a removed file left there would
  // go on taking room from the quota.
  EXPECT_TRUE(fs.table.dirty.empty()) << "nor is it left in write-back";
}

}  // namespace
}  // namespace vantrel::client
