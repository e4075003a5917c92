// Random sequences of local changes against the mount object and a plain
// in-memory model of the tree: after every step lookups, attributes, listings
// and bytes read agree with the model; at the end the operations read back
// from the journal, replayed from an empty drive, give the same tree. Seeds
// are printed on failure; each run is bounded by its step count.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

#include "volume/client/data.h"
#include "volume/client/testing/local_mount.h"
#include "volume/client/testing/write_back.h"

namespace vantrel::client {
namespace {

using testing::LocalMount;

// Runs random actions on a real mount and repeats those that succeed in a simpler tree. Each
// action's error code is compared with the one the model predicts, then check() compares
// attributes, listings and the last touched bytes. Model is keyed by the inode numbers the mount
// hands out, so both sides name an item alike. After the last step finish() flushes and uploads
// what is left, applies the journal's operations to a Replay and walks both trees down from inode
// 1. One generator makes all draws, so the seed decides the sequence.
constexpr uint64_t kPage = 4096;
// Replay finds journal blocks by dividing offsets by this, so it must equal the block size the
// client cuts content into.
constexpr uint64_t kBlock = uint64_t{1} << 24;

// File content as sparse pages; bytes never written read as zeros.
struct Content {
  uint64_t size = 0;
  std::map<uint64_t, std::string> pages;

  // Cuts the bytes at page edges: 10 bytes at offset 4090 put 6 in page 0 and 4 in page 1. A page
  // is allocated whole and zeroed at first touch, so read() and truncate() can index it without
  // length checks.
  void write(uint64_t off, std::string_view b) {
    for (uint64_t i = 0; i < b.size();) {
      uint64_t at = off + i, pg = at / kPage, in = at % kPage;
      uint64_t n = std::min<uint64_t>(kPage - in, b.size() - i);
      std::string& p = pages[pg];
      if (p.empty()) p.assign(kPage, '\0');
      std::copy(b.begin() + i, b.begin() + i + n, p.begin() + in);
      i += n;
    }
    size = std::max(size, off + b.size());
  }
  // Shrinking must clear what it cuts off, since a later growth has to show zeros there. For s =
  // 5000 pages from 2 on are erased and page 1 is zeroed from byte 904. Growing changes the size
  // alone.
  void truncate(uint64_t s) {
    if (s < size) {
      pages.erase(pages.lower_bound((s + kPage - 1) / kPage), pages.end());
      if (s % kPage) {
        auto it = pages.find(s / kPage);
        if (it != pages.end()) std::fill(it->second.begin() + s % kPage, it->second.end(), '\0');
      }
    }
    size = s;
  }
  // Starts from zeros and copies in the pages that exist, so holes need no handling. The range is
  // clamped first: 100 bytes asked at 50 of a 60-byte file give 10.
  std::string read(uint64_t off, uint64_t n) const {
    if (off >= size) return "";
    n = std::min(n, size - off);
    std::string out(n, '\0');
    for (auto it = pages.lower_bound(off / kPage); it != pages.end() && it->first * kPage < off + n;
         ++it) {
      uint64_t from = std::max(off, it->first * kPage), to = std::min(off + n, (it->first + 1) * kPage);
      std::copy(it->second.begin() + (from - it->first * kPage),
                it->second.begin() + (to - it->first * kPage), out.begin() + (from - off));
    }
    return out;
  }
};

struct MNode {
  uint32_t mode = 0;  // with type bits
  uint64_t parent = 0;
  std::string name;
  std::string target;
  Content data;
  std::map<std::string, uint64_t> entries;
  int opens = 0;
  // No name leads to the node any more; it stays only while opens is above zero.
  bool gone = false;
  bool isDir() const { return (mode & kTypeMask) == kTypeDir; }
};

class Model {
 public:
  Model() { nodes[1].mode = kTypeDir | 0755; }
  std::map<uint64_t, MNode> nodes;

  // A live directory counts 2 plus one per subdirectory: two subdirectories and a file give 4. No
  // step makes hard links, hence 1 for other items, and 0 for a removed file still open.
  uint32_t nlink(uint64_t ino) const {
    const MNode& n = nodes.at(ino);
    if (n.gone) return 0;
    if (!n.isDir()) return 1;
    uint32_t k = 2;
    for (const auto& [name, c] : n.entries) k += nodes.at(c).isDir();
    return k;
  }
  // Follows parent links up to the root, inode 1. A directory counts as below itself, so
  // expectRename also refuses moving one into itself.
  bool below(uint64_t dir, uint64_t anc) const {
    for (uint64_t cur = dir; cur != 1; cur = nodes.at(cur).parent) {
      if (cur == anc) return true;
    }
    return anc == 1;
  }
  // Leaves the parent's entries to the caller. A closed item is erased at once, so references to
  // its node end here.
  void unlink(uint64_t ino) {
    MNode& n = nodes.at(ino);
    n.gone = true;
    if (n.opens == 0) nodes.erase(ino);
  }
};

// The tree a replay of journal operations gives.
struct Replay {
  struct RNode {
    uint32_t mode = 0;
    std::string target;
    uint64_t size = 0;
    std::map<uint32_t, std::string> blocks;
    std::map<std::string, uint64_t> entries;
  };
  std::map<uint64_t, RNode> nodes{{1, RNode{kTypeDir | 0755, "", 0, {}, {}}}};

  // Truncation comes first, because blocks of the same operation at or past TruncFrom would
  // otherwise be erased with the old ones. The size comes from the attributes, as a file may end
  // in a hole.
  void content(RNode& n, const JOp& j, objstore::Store& store) {
    if (j.Op.Trunc) n.blocks.erase(n.blocks.lower_bound(j.Op.TruncFrom), n.blocks.end());
    for (const JBlock& b : j.Blks) {
      std::string bytes;
      // Without a key the operation carries the bytes itself; otherwise the store must already
      // hold the object, so uploads have to finish before a replay.
      if (b.Key.empty()) {
        bytes.assign(b.Data.begin(), b.Data.end());
      } else {
        Result<std::string> got = store.Get(b.Key);
        ASSERT_TRUE(got.ok()) << b.Key;
        bytes = *got;
      }
      ASSERT_EQ(bytes.size(), size_t(b.N));
      n.blocks[b.Idx] = std::move(bytes);
    }
    n.size = j.Op.Attr.Size;
  }
  void apply(const JOp& j, objstore::Store& store) {
    if (j.Void) return;
    const proto::Op& op = j.Op;
    switch (op.Kind) {
      case kOpCreate: {
        RNode& n = nodes[op.Ino];
        n.mode = op.Attr.Mode;
        n.target = op.Target;
        nodes.at(op.Dir).entries[op.Name] = op.Ino;
        content(n, j, store);
        break;
      }
      case kOpRemove:
        nodes.at(op.Dir).entries.erase(op.Name);
        nodes.erase(op.Ino);
        break;
      case kOpRename:
        nodes.at(op.Dir).entries.erase(op.Name);
        // Overwriting the entry for Name2 would leave the replaced node behind, so it is erased by
        // number.
        if (op.Replaced) nodes.erase(op.Replaced);
        nodes.at(op.Dir2).entries[op.Name2] = op.Ino;
        break;
      case kOpAttr:
        nodes.at(op.Ino).mode = op.Attr.Mode;
        if (!op.IsDir) nodes.at(op.Ino).size = op.Attr.Size;
        break;
      case kOpWrite: {
        RNode& n = nodes.at(op.Ino);
        n.mode = op.Attr.Mode;
        content(n, j, store);
        break;
      }
    }
  }
  // Absent blocks and bytes past a short block's end read as zeros. Offset 16777221, for example,
  // is byte 5 of block 1. The size is not looked at, so the caller keeps the range within it.
  std::string read(const RNode& n, uint64_t off, uint64_t len) const {
    std::string out(len, '\0');
    for (uint64_t i = 0; i < len; ++i) {
      uint64_t at = off + i;
      auto b = n.blocks.find(static_cast<uint32_t>(at / kBlock));
      if (b != n.blocks.end() && at % kBlock < b->second.size()) out[i] = b->second[at % kBlock];
    }
    return out;
  }
};

class ChangeModel {
 public:
  explicit ChangeModel(uint32_t seed) : rng_(seed) {}

  void run(int steps) {
    for (step_ = 0; step_ < steps; ++step_) {
      one();
      check();
      // Later steps would build on trees that already disagree, so the first failure ends the run.
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
    finish();
  }

 private:
  // Returns 0 when nothing fits. For live directories that cannot happen, as the root is never
  // removed, and one() relies on it.
  uint64_t pick(bool dirs, bool live = true) {
    std::vector<uint64_t> c;
    for (const auto& [ino, n] : model_.nodes) {
      if (n.isDir() == dirs && (!live || !n.gone)) c.push_back(ino);
    }
    if (c.empty()) return 0;
    return c[rng_() % c.size()];
  }
  // With five names in all, draws often hit an existing entry and reach the refusals and
  // replacements.
  std::string name() { return std::string(1, char('a' + rng_() % 5)); }
  uint64_t any(uint64_t n) { return rng_() % n; }

  // Uploads finish and the queue drains when write-back is behind: the test
  // is the only thread, so a throttled request would wait for ever.
  void catchUp() {
    FS& fs = m_.fs();
    bool behind = false;
    {
      std::unique_lock<SpreadLock> lk(fs.mu);
      behind = fs.behind();
    }
    if (!behind) return;
    for (const auto& [ino, n] : model_.nodes) testing::FinishUploads(fs, ino);
    testing::AckReady(fs);
  }

  void one() {
    FS& fs = m_.fs();
    catchUp();
    uint64_t dir = pick(true);
    std::string nm = name();
    MNode& d = model_.nodes.at(dir);
    bool exists = d.entries.count(nm) > 0;
    switch (any(12)) {
      case 0: {  // create a file (it stays open until released)
        CreateReply c;
        int e = fs.Create(m_.who, dir, nm, 0640, kOpenExcl, &c);
        ASSERT_EQ(e, exists ? kEEXIST : kOK) << where("create " + nm);
        if (e) return;
        MNode& n = model_.nodes[c.entry.nodeid];
        n.mode = kTypeFile | 0640;
        n.parent = dir;
        n.name = nm;
        n.opens = 1;
        model_.nodes.at(dir).entries[nm] = c.entry.nodeid;
        return;
      }
      case 1: {
        EntryReply e;
        int err = fs.Mkdir(m_.who, dir, nm, 0750, &e);
        ASSERT_EQ(err, exists ? kEEXIST : kOK) << where("mkdir " + nm);
        if (err) return;
        MNode& n = model_.nodes[e.nodeid];
        n.mode = kTypeDir | 0750;
        n.parent = dir;
        n.name = nm;
        model_.nodes.at(dir).entries[nm] = e.nodeid;
        return;
      }
      case 2: {
        EntryReply e;
        std::string target = "t" + std::to_string(any(1000));
        int err = fs.Symlink(m_.who, dir, target, nm, &e);
        ASSERT_EQ(err, exists ? kEEXIST : kOK) << where("symlink " + nm);
        if (err) return;
        MNode& n = model_.nodes[e.nodeid];
        n.mode = kTypeLink | 0777;
        n.parent = dir;
        n.name = nm;
        n.target = target;
        n.data.size = target.size();
        model_.nodes.at(dir).entries[nm] = e.nodeid;
        return;
      }
      case 3:
      case 4:
      case 5: {  // a write, often across a block edge
        uint64_t f = pickFile();
        if (!f) return;
        uint64_t off, len;
        // One write in six starts at most 5999 bytes before the 16 MiB edge. Starting 100 bytes
        // before it with length 300 puts 100 bytes in block 0 and 200 in block 1.
        if (any(6) == 0) {
          off = (1 + any(1)) * kBlock - any(6000);
          len = 1 + any(12000);
        } else {
          off = any(200'000);
          len = 1 + (any(8) == 0 ? any(2 << 20) : any(9000));
        }
        std::string bytes(len, '\0');
        for (char& ch : bytes) ch = static_cast<char>(rng_());
        WriteReply w;
        ASSERT_EQ(fs.Write(m_.who, f, off, bytes, &w), kOK) << where("write");
        model_.nodes.at(f).data.write(off, bytes);
        // check() reads this range after every step until another write or truncate moves it, so
        // it is also read after uploads and acknowledgements.
        lastRead_ = {f, off, len};
        return;
      }
      case 6: {  // truncate up or down
        uint64_t f = pickFile();
        if (!f) return;
        // One size in three lies between 2500 bytes below and 2499 above the block edge, which
        // cuts or grows files on either side of it.
        uint64_t size = any(3) == 0 ? kBlock + any(5000) - 2500 : any(300'000);
        SetAttrRequest req;
        req.valid = kSetSize;
        req.size = size;
        AttrReply a;
        ASSERT_EQ(fs.SetAttr(f, req, &a), kOK) << where("truncate");
        model_.nodes.at(f).data.truncate(size);
        // Reads across the new end: size 20000 gives offset 15000, where 10000 bytes are asked and
        // 5000 must come back.
        lastRead_ = {f, size > 5000 ? size - 5000 : 0, 10000};
        return;
      }
      case 7: {  // rename, with or without replacing
        uint64_t to = pick(true);
        std::string nm2 = name();
        if (!exists) {
          ASSERT_EQ(fs.Rename(dir, nm, to, nm2, 0), kENOENT) << where("rename missing");
          return;
        }
        uint32_t flags = any(3) == 0 ? kRenameNoReplace : any(8) == 0 ? 2 : 0;
        int err = fs.Rename(dir, nm, to, nm2, flags);
        ASSERT_EQ(err, expectRename(dir, nm, to, nm2, flags)) << where("rename " + nm + " " + nm2);
        if (err) return;
        uint64_t ino = model_.nodes.at(dir).entries.at(nm);
        MNode& t = model_.nodes.at(to);
        // Renaming an item to the name it already has changes nothing; going on would unlink the
        // item itself.
        if (t.entries.count(nm2) && t.entries.at(nm2) == ino) return;
        if (t.entries.count(nm2)) model_.unlink(t.entries.at(nm2));
        model_.nodes.at(dir).entries.erase(nm);
        model_.nodes.at(to).entries[nm2] = ino;
        model_.nodes.at(ino).parent = to;
        model_.nodes.at(ino).name = nm2;
        return;
      }
      case 8: {  // unlink or rmdir, of open and closed items
        bool rmdir = any(2) == 0;
        int err = rmdir ? fs.Rmdir(dir, nm) : fs.Unlink(dir, nm);
        int want = kOK;
        if (!exists) {
          want = kENOENT;
        } else {
          const MNode& n = model_.nodes.at(d.entries.at(nm));
          if (rmdir && !n.isDir()) want = kENOTDIR;
          if (rmdir && n.isDir() && !n.entries.empty()) want = kENOTEMPTY;
          if (!rmdir && n.isDir()) want = kEISDIR;
        }
        ASSERT_EQ(err, want) << where(std::string(rmdir ? "rmdir " : "unlink ") + nm);
        if (err) return;
        uint64_t ino = d.entries.at(nm);
        d.entries.erase(nm);
        model_.unlink(ino);
        return;
      }
      case 9: {  // change of mode
        uint64_t ino = any(2) ? pickFile() : pick(true);
        if (!ino) return;
        SetAttrRequest req;
        req.valid = kSetMode;
        // Gives 0600 to 0776, so the owner keeps read and write whatever is drawn.
        req.mode = 0600 + any(0177);
        AttrReply a;
        ASSERT_EQ(fs.SetAttr(ino, req, &a), kOK) << where("chmod");
        MNode& n = model_.nodes.at(ino);
        n.mode = (n.mode & kTypeMask) | req.mode;
        return;
      }
      case 10: {  // close a file, or flush it
        uint64_t f = pickFile(/*open=*/true);
        if (!f) return;
        ASSERT_EQ(fs.Flush(f), kOK);
        // Half the draws stop after the flush and leave the file open. The last release of a
        // removed file ends its node.
        if (any(2)) return;
        ASSERT_EQ(fs.Release(f), kOK);
        MNode& n = model_.nodes.at(f);
        if (--n.opens == 0 && n.gone) model_.nodes.erase(f);
        return;
      }
      case 11: {  // write-back moves on
        // Half the draws acknowledge without finishing uploads first, so the queue is also tried
        // while blocks may still be pending.
        if (any(2)) {
          for (const auto& [ino, n] : model_.nodes) testing::FinishUploads(fs, ino);
        }
        testing::AckReady(fs);
        return;
      }
    }
  }

  // The order of the checks matters: when several reasons apply, the first decides. Moving
  // directory a into a/b gives kEINVAL even if kRenameNoReplace is set and the target name is
  // taken. The source name must exist, which the caller has checked.
  int expectRename(uint64_t dir, const std::string& nm, uint64_t to, const std::string& nm2,
                   uint32_t flags) {
    if (flags & ~kRenameNoReplace) return kEINVAL;
    uint64_t ino = model_.nodes.at(dir).entries.at(nm);
    const MNode& n = model_.nodes.at(ino);
    if (n.isDir() && model_.below(to, ino)) return kEINVAL;
    const MNode& t = model_.nodes.at(to);
    auto o = t.entries.find(nm2);
    // A free target name, or one that leads to the same item, succeeds even with kRenameNoReplace.
    if (o == t.entries.end() || o->second == ino) return kOK;
    if (flags & kRenameNoReplace) return kEEXIST;
    const MNode& old = model_.nodes.at(o->second);
    if (n.isDir() && !old.isDir()) return kENOTDIR;
    if (!n.isDir() && old.isDir()) return kEISDIR;
    if (old.isDir() && !old.entries.empty()) return kENOTEMPTY;
    return kOK;
  }

  // Chooses among regular files that have a name or are still open, or only open ones when asked.
  // Callers skip the step on 0.
  uint64_t pickFile(bool open = false) {
    std::vector<uint64_t> c;
    for (const auto& [ino, n] : model_.nodes) {
      if ((n.mode & kTypeMask) == kTypeFile && (!open || n.opens > 0) && (!n.gone || n.opens > 0))
        c.push_back(ino);
    }
    // A removed file that is still open is written too; but never past the
    // bound its content has (it is never sent).
    std::erase_if(c, [&](uint64_t i) {
      const MNode& n = model_.nodes.at(i);
      return n.gone && n.data.size > (8u << 20);
    });
    return c.empty() ? 0 : c[rng_() % c.size()];
  }

  std::string where(const std::string& what) const {
    return "seed step " + std::to_string(step_) + ": " + what;
  }

  void check() {
    FS& fs = m_.fs();
    // Removed files that are still open are checked too: they must answer, with a link count of 0.
    for (const auto& [ino, n] : model_.nodes) {
      AttrReply a;
      ASSERT_EQ(fs.GetAttr(ino, &a), kOK) << where("getattr " + std::to_string(ino));
      EXPECT_EQ(a.attr.mode, n.mode) << where("mode of " + n.name);
      EXPECT_EQ(a.attr.nlink, model_.nlink(ino)) << where("nlink of " + n.name);
      if (!n.isDir()) {
        EXPECT_EQ(a.attr.size, n.data.size) << where("size of " + n.name);
      }
      if (n.isDir() && !n.gone) {
        std::vector<Entry> list;
        ASSERT_EQ(fs.Entries(ino, &list), kOK);
        // The model's map is sorted by name, so Entries must return names in that order and
        // without repeats.
        std::vector<std::string> names;
        for (const Entry& e : list) names.push_back(e.Name);
        std::vector<std::string> want;
        for (const auto& [nm, c] : n.entries) want.push_back(nm);
        EXPECT_EQ(names, want) << where("listing of " + n.name);
        for (const auto& [nm, c] : n.entries) {
          EntryReply e;
          ASSERT_EQ(fs.Lookup(ino, nm, &e), kOK) << where("lookup " + nm);
          EXPECT_EQ(e.nodeid, c);
          fs.Forget(c, 1);
        }
      }
    }
    // A file removed and closed has left the model, so its old number is not read. An ino of 0
    // means no range yet.
    if (lastRead_.ino && model_.nodes.count(lastRead_.ino)) {
      std::string got;
      ASSERT_EQ(fs.Read(lastRead_.ino, lastRead_.off, lastRead_.len, &got), kOK);
      EXPECT_TRUE(got == model_.nodes.at(lastRead_.ino).data.read(lastRead_.off, lastRead_.len))
          << where("bytes read");
    }
  }

  void finish() {
    FS& fs = m_.fs();
    // Every file's bytes, whole.
    for (const auto& [ino, n] : model_.nodes) {
      if ((n.mode & kTypeMask) != kTypeFile) continue;
      for (uint64_t off = 0; off < n.data.size; off += 1 << 20) {
        std::string got;
        ASSERT_EQ(fs.Read(ino, off, 1 << 20, &got), kOK);
        ASSERT_TRUE(got == n.data.read(off, 1 << 20)) << where("final bytes at " + std::to_string(off));
      }
    }
    // Hand everything over and finish the uploads: the journal then holds
    // every change since the mount began.
    fs.flushAllContent();
    for (const auto& [ino, n] : model_.nodes) testing::FinishUploads(fs, ino);
    Replay r;
    for (const JOp& j : m_.journalOps()) {
      r.apply(j, *fs.objStore);
      // A fatal assertion inside Replay::content only leaves that function, so it is looked for
      // here before the next operation is applied.
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << where("replay");
    }
    compare(r, 1, 1);
  }

  // Takes one number for each tree and pairs children by name. The listings must agree before the
  // descent, or rn.entries.at would throw. Removed files still open are left out, as no name leads
  // to them.
  void compare(const Replay& r, uint64_t mino, uint64_t rino) {
    const MNode& n = model_.nodes.at(mino);
    const Replay::RNode& rn = r.nodes.at(rino);
    EXPECT_EQ(rn.mode, n.mode) << where("replayed mode of " + n.name);
    if (n.isDir()) {
      std::vector<std::string> a, b;
      for (const auto& [nm, c] : n.entries) a.push_back(nm);
      for (const auto& [nm, c] : rn.entries) b.push_back(nm);
      ASSERT_EQ(a, b) << where("replayed listing of " + n.name);
      for (const auto& [nm, c] : n.entries) compare(r, c, rn.entries.at(nm));
      return;
    }
    if ((n.mode & kTypeMask) == kTypeLink) {
      EXPECT_EQ(rn.target, n.target);
      return;
    }
    ASSERT_EQ(rn.size, n.data.size) << where("replayed size of " + n.name);
    for (uint64_t off = 0; off < n.data.size; off += 1 << 20) {
      // Replay::read pads to the length asked while Content::read stops at the end, so the last
      // piece is cut to the size.
      uint64_t len = std::min<uint64_t>(1 << 20, n.data.size - off);
      ASSERT_TRUE(r.read(rn, off, len) == n.data.read(off, len))
          << where("replayed bytes of " + n.name + " at " + std::to_string(off));
    }
  }

  struct span {
    uint64_t ino = 0, off = 0, len = 0;
  };
  std::mt19937 rng_;
  LocalMount m_;
  Model model_;
  int step_ = 0;
  span lastRead_;
};

TEST(ChangeModel, RandomChangesAgreeWithAModelAndTheJournal) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Each seed gets a fresh mount and model, and the first seed that fails ends the test.
    ChangeModel(seed).run(250);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vantrel::client
