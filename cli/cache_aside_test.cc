// Runs `vantrel cache show` and `vantrel cache recover` on a cache with a
// journal set aside, written by the journal itself, with its blocks inline,
// kept beside it (as cache files and as ".mem" bytes), in the cache, damaged
// and gone; then `cache clear`, refused before the recovery and not after.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "volume/client/journal.h"
#include "volume/proto/records.h"
#include "volume/util/crc32c.h"
#include "volume/util/disk.h"

namespace vantrel::client {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;  // standard output and error
};

// A block is 16 MiB, 16777216 bytes, so block 1 of a file starts at offset kBlk. The expected
// sizes and zero ranges below follow from it.
constexpr uint32_t kBlk = 1u << 24;
// The 3, 4 and 10 are the numbers SetAside puts in the journal's header. Recovery names its output
// directory after the part that follows "journal.".
const char kTag[] = "journal.unsent-c3-b4-10";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class CacheAsideCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    base_ = std::string(tmp ? tmp : "/tmp") + "/vantrel-aside-XXXXXX";
    // mkdtemp replaces the X's inside base_ itself, so the paths built from it must come after
    // this call.
    ASSERT_NE(mkdtemp(base_.data()), nullptr);
    cache_ = base_ + "/cache/vantrel/mounts/lost";
    fs::create_directories(cache_ + "/log");
    fs::create_directories(cache_ + "/objects/d7.v2");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Runs the executable through the shell with the cache root moved into base_, where the name
  // "lost" leads to cache_. The arguments are not quoted here, so callers quote paths themselves.
  // The code stays -1 when the command cannot be started or does not exit normally.
  Outcome Run(const std::string& args) {
    Outcome r;
    std::string cmd = "XDG_CACHE_HOME='" + base_ + "/cache' " + VANTREL_BIN + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  // Writes the journal's records, then moves it aside as a mount does.
  void SetAside(uint32_t client, const std::vector<JOp>& ops, const std::string& name) {
    auto d = OpenOsDir(cache_, false);
    ASSERT_TRUE(d.ok());
    Journal j(std::shared_ptr<Dir>(std::move(*d)), cache_);
    std::vector<JRec> recs;
    // The header says 10, so the records are numbered from 11 on. Two operations become 11 and 12,
    // the numbers on which the second test's cases turn.
    for (size_t i = 0; i < ops.size(); i++) recs.push_back(OpRecord(10 + i + 1, ops[i]));
    ASSERT_TRUE(j.begin(HeaderRecord(client, 7, 1, 10, 0, 4), recs).ok());
    fs::rename(cache_ + "/log/journal", cache_ + "/log/" + name);
  }

  static JOp Create(uint64_t dir, const std::string& name, uint64_t ino, bool isDir = false) {
    JOp j;
    j.Op.Kind = proto::kOpCreate;
    j.Op.Dir = dir;
    j.Op.Name = name;
    j.Op.Ino = ino;
    j.Op.IsDir = isDir;
    j.Op.Time = 1'700'000'000'000'000'000;
    return j;
  }
  // The size is that of the whole file after the write, not the count of bytes in the blocks:
  // Write(200, kBlk + 4, ...) carries only four bytes.
  static JOp Write(uint64_t ino, uint64_t size, std::vector<JBlock> blks) {
    JOp j;
    j.Op.Kind = proto::kOpWrite;
    j.Op.Ino = ino;
    j.Op.Attr.Size = size;
    j.Op.Attr.Mtime = 1'700'000'100'000'000'000;
    j.Blks = std::move(blks);
    return j;
  }
  // The bytes travel in the record itself, so neither a key nor a checksum is set.
  static JBlock Inline(uint32_t idx, const std::string& bytes) {
    JBlock b;
    b.Idx = idx;
    b.N = static_cast<int32_t>(bytes.size());
    b.Data.assign(bytes.begin(), bytes.end());
    return b;
  }
  // Records only the key, length and checksum of the bytes. The bytes have to be found elsewhere,
  // and this sum covers them without the key, unlike the one CacheFile appends.
  static JBlock Keyed(uint32_t idx, const std::string& key, const std::string& bytes) {
    JBlock b;
    b.Idx = idx;
    b.Key = key;
    b.N = static_cast<int32_t>(bytes.size());
    b.Sum = Crc32c(bytes);
    return b;
  }
  // A file in the cache's format: the bytes, then the CRC-32C of key and bytes.
  static void CacheFile(const std::string& path, const std::string& key, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    // The key's checksum seeds the one over the bytes, so the same bytes stored under another key
    // end in a different trailer. The trailer is written low byte first.
    uint32_t c = Crc32c(bytes, Crc32c(key));
    std::string t = {static_cast<char>(c), static_cast<char>(c >> 8), static_cast<char>(c >> 16),
                     static_cast<char>(c >> 24)};
    std::ofstream(path, std::ios::binary) << bytes << t;
  }

  std::string base_, cache_;
};

TEST_F(CacheAsideCmd, ShowsWhatItHoldsAndRecoversTheFilesBeforeTheCacheIsCleared) {
  // The blocks kept beside a journal lie in a directory with the journal's own name plus
  // ".blocks". A key becomes a file name with its slashes turned into underscores.
  const std::string blocks = cache_ + "/log/" + kTag + ".blocks/";
  const std::string staged(3000, 's'), mem = "only in memory", cached(2000, 'c');
  CacheFile(blocks + "blk_3_1", "blk/3/1", staged);
  // A ".mem" file holds the bare bytes with no trailer, so it is not written with CacheFile.
  std::ofstream(blocks + "blk_3_2.mem", std::ios::binary) << mem;
  CacheFile(cache_ + "/objects/d7.v2/blk_3_3", "blk/3/3", cached);
  // The text has eight bytes, as "original" does, and its own trailer is valid, so only the sum in
  // the journal's record tells the two apart.
  CacheFile(blocks + "blk_3_4", "blk/3/4", "damaged!");  // fits no sum of the journal
  // Directory 1 is the root. The sixteen operations here and the two appended below make the 18
  // changes that `cache show` has to report.
  std::vector<JOp> ops = {
      Create(1, "docs", 100, true),
      Create(100, "a.txt", 101),
      Write(101, 5, {Inline(0, "hello")}),
      Create(1, "big.bin", 102),
      Write(102, kBlk + 3000, {Keyed(0, "blk/3/3", cached), Keyed(1, "blk/3/1", staged)}),
      Create(1, "memo", 103),
      Write(103, mem.size(), {Keyed(0, "blk/3/2", mem)}),
      // A file the journal did not make: only its second block is here.
      Write(200, kBlk + 4, {Inline(1, "tail")}),
      // A made file whose block is damaged, and one whose block is gone.
      Create(1, "bad", 104),
      Write(104, 8, {Keyed(0, "blk/3/4", "original")}),
      Create(1, "gone", 105),
      Write(105, 7, {Keyed(0, "blk/3/5", "nowhere")}),
      Create(1, "scratch", 106),
      Create(1, "..", 107),  // a name that would leave the directory it is written to
      Create(1, "two\nlines", 108),
      Write(107, 2, {Inline(0, "up")}),
  };
  // Renames the file after its write was recorded. The create line still shows a.txt, but the
  // write line and the recovered file carry the final name, b.txt.
  JOp rename;
  rename.Op.Kind = proto::kOpRename;
  rename.Op.Dir = 100;
  rename.Op.Name = "a.txt";
  rename.Op.Dir2 = 100;
  rename.Op.Name2 = "b.txt";
  rename.Op.Ino = 101;
  ops.push_back(rename);
  JOp remove;
  remove.Op.Kind = proto::kOpRemove;
  remove.Op.Dir = 1;
  remove.Op.Name = "scratch";
  ops.push_back(remove);
  SetAside(3, ops, kTag);

  Outcome list = Run("cache list");
  EXPECT_NE(list.out.find("1 journal set aside in " + cache_ + "/log"), std::string::npos)
      << list.out;
  // While the journal is set aside and not recovered, clearing must fail and point to the command
  // that lists the changes.
  Outcome refused = Run("cache clear lost");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("cache show lost` lists them"), std::string::npos) << refused.out;

  Outcome show = Run("cache show lost");
  ASSERT_EQ(show.code, 0) << show.out;
  // The newline in a name is printed as \n, which keeps each entry on one line. For inode 200 the
  // size, 16 MiB, and the 4 bytes written are reported separately.
  for (const char* line :
       {"mount number 3 of drive 7; 18 changes the service had not acknowledged", "mkdir  /docs\n",
        "create /docs/a.txt\n", "write  /docs/b.txt  size 5 B",
        "write  /inode-200  size 16 MiB, 4 B written", "rename /docs/a.txt to /docs/b.txt",
        "remove /scratch", "create /two\\nlines\n", "cache recover lost DIR"}) {
    EXPECT_NE(show.out.find(line), std::string::npos) << line << "\n" << show.out;
  }

  const fs::path out = base_ + "/out";
  fs::create_directories(out);
  // One foreign file is enough for recovery to refuse the directory. It is removed again so that
  // the next run finds the directory empty.
  std::ofstream(out / "mine") << "x";
  Outcome full = Run("cache recover lost '" + out.string() + "'");
  EXPECT_EQ(full.code, 1);
  EXPECT_NE(full.out.find("is not empty"), std::string::npos) << full.out;
  fs::remove(out / "mine");

  Outcome rec = Run("cache recover lost '" + out.string() + "'");
  ASSERT_EQ(rec.code, 0) << rec.out;
  const fs::path at = out / "unsent-c3-b4-10";
  EXPECT_EQ(Slurp(at / "docs/b.txt"), "hello");
  // Block 0 holds 2000 bytes, so 16775216 zeros fill it up to kBlk before the 3000 bytes of block
  // 1 follow.
  EXPECT_EQ(Slurp(at / "big.bin"), cached + std::string(kBlk - cached.size(), '\0') + staged);
  EXPECT_EQ(Slurp(at / "memo"), mem);
  // A file with missing bytes gets the suffix ".partial" and keeps its full size, so "tail" still
  // sits at offset 16777216 behind zeros.
  std::string partial = Slurp(at / "inode-200.partial");
  ASSERT_EQ(partial.size(), kBlk + 4u);
  EXPECT_EQ(partial.substr(kBlk), "tail");
  EXPECT_EQ(Slurp(at / "bad.partial"), std::string(8, '\0')) << "a damaged block is not used";
  EXPECT_TRUE(fs::exists(at / "gone.partial"));
  EXPECT_EQ(Slurp(at / "inode-107"), "up") << "a name that would leave the directory";
  EXPECT_FALSE(fs::exists(at / "scratch"));
  EXPECT_FALSE(fs::exists(out / "up"));
  EXPECT_NE(
      rec.out.find(
          "inode-200.partial  16 MiB (not on this machine, written as zeros: bytes 0-16777215)"),
      std::string::npos)
      << rec.out;
  // On disk the name keeps its real newline; only the listing escapes it.
  EXPECT_TRUE(fs::exists(at / "two\nlines"));
  // The eight are b.txt, big.bin, memo, inode-200.partial, bad.partial, gone.partial, inode-107
  // and the name with a newline. The directory docs is not counted, and scratch was removed.
  EXPECT_NE(rec.out.find("8 files written"), std::string::npos) << rec.out;

  Outcome after = Run("cache list");
  EXPECT_EQ(after.out.find("set aside"), std::string::npos) << after.out;
  // Recovery leaves the cache in place: `cache show` can still say where the files went, and only
  // the clear below deletes it.
  EXPECT_NE(Run("cache show lost").out.find("recovered into " + at.string()), std::string::npos);
  Outcome cleared = Run("cache clear lost");
  EXPECT_EQ(cleared.code, 0) << cleared.out;
  EXPECT_FALSE(fs::exists(cache_));
}

// A journal moved aside when a write to it failed is followed by one written
// afresh under the same mount number: once that one acknowledges all its
// changes, it keeps nobody from clearing the cache; before, it does.
TEST_F(CacheAsideCmd, ABrokenJournalAcknowledgedSinceDoesNotKeepTheCache) {
  SetAside(3, {Create(1, "a", 101), Write(101, 1, {Inline(0, "a")})}, "journal.broken-17");
  // Begins a journal under the usual name beside the broken one, with a header and no records, so
  // the case's two numbers alone decide the outcome.
  auto header = [&](uint32_t client, uint64_t flushed) {
    auto d = OpenOsDir(cache_, false);
    ASSERT_TRUE(d.ok());
    Journal j(std::shared_ptr<Dir>(std::move(*d)), cache_);
    ASSERT_TRUE(j.begin(HeaderRecord(client, 7, 1, flushed, 0, 5), {}).ok());
  };
  struct Case {
    uint32_t client;
    uint64_t flushed;
    bool kept;
  } cases[] = {{3, 11, true}, {4, 20, true}, {3, 12, false}};
  // The broken journal holds changes 11 and 12 of client 3. Acknowledging up to 11 leaves 12 open,
  // and client 4 at 20 says nothing about client 3; only client 3 at 12 covers both. That case
  // comes last because the clear after the loop depends on it.
  for (const Case& c : cases) {
    header(c.client, c.flushed);
    Outcome show = Run("cache show lost");
    EXPECT_EQ(show.out.find("acknowledged since") != std::string::npos, !c.kept) << show.out;
    Outcome list = Run("cache list");
    EXPECT_EQ(list.out.find("set aside") != std::string::npos, c.kept)
        << c.client << "/" << c.flushed << ": " << list.out;
  }
  EXPECT_EQ(Run("cache clear lost").code, 0);
}

}  // namespace
}  // namespace vantrel::client
