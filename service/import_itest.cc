// Import of local trees into a running service: what a second import does
// with what the drive holds, the times of directories, the command's exit
// status and messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "service/import.h"
#include "service/testing/fixture.h"
#include "volume/proto/keys.h"
#include "volume/util/clock.h"

namespace vantrel::service::testing {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kSec = 1000000000;
// A file one byte longer takes two blocks, which lets a test change one and keep the other.
constexpr size_t kBig = size_t{16} << 20;  // one block

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void SetMtime(const std::string& path, int64_t secs) {
  struct timespec t[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

class ImportTest : public ServiceFixture {
 protected:
  // Runs a shell command line under umask 022 with its output captured.
  Ran Sh(const std::string& cmd) {
    // The parentheses make the redirection cover the whole command line, a pipe included. The same
    // two files are written over on each run, so Ran takes their content along.
    std::string out = dir_ + "/out", err = dir_ + "/err";
    int rc = std::system(("umask 022; (" + cmd + ") >" + out + " 2>" + err).c_str());
    return Ran{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out), ReadFile(err)};
  }
  // The executable over the fixture's data directory.
  std::string Bin(const std::string& args) {
    // The command works on the data svc_ also has open, so a test can check through svc_ what the
    // command did, and the other way round.
    return std::string(VANTREL_SERVICE_BIN) + " --data " + dir_ + "/data " + args;
  }

  int64_t Objects() {
    int64_t n = 0;
    Status st = svc_->objects().ForEach(drive_.id, [&](const std::string&, int64_t, int64_t) { n++; });
    EXPECT_TRUE(st.ok()) << st.message();
    return n;
  }

  // The drive's entry at a path below the root.
  std::optional<proto::Entry> At(TestClient& c, const std::string& path) {
    // Goes down one name at a time: for a/b it lists the root, finds a, lists a's inode and finds
    // b. A missing name anywhere gives an empty result, as does an empty path.
    uint64_t dir = kRootIno;
    std::optional<proto::Entry> e;
    std::stringstream parts(path);
    for (std::string name; std::getline(parts, name, '/');) {
      e = Find(Snap(c, dir), name);
      if (!e) return e;
      dir = e->Ino;
    }
    return e;
  }
};

// Each path gets a time no other has, so a time taken from a child, a parent or the import itself
// cannot pass for the right one. The level of a/b matters because Import puts its own time only on
// creates directly below the root.
TEST_F(ImportTest, DirectoriesKeepTheirOwnTimes) {
  std::string src = dir_ + "/src";
  fs::create_directories(src + "/a/b");
  fs::create_directories(src + "/c");
  WriteFile(src + "/a/b/f", "f");
  WriteFile(src + "/a/g", "g");
  SetMtime(src + "/a/b/f", 9000);
  SetMtime(src + "/a/g", 8000);
  // Set after their children were made, so that each differs from them all.
  SetMtime(src + "/a/b", 2000);
  SetMtime(src + "/a", 1000);
  SetMtime(src + "/c", 3000);
  int64_t began = NowNs();
  auto st = Import(*svc_, "home", src);
  ASSERT_TRUE(st.ok()) << st.status().message();

  auto a = Mount("a");
  const std::pair<const char*, int64_t> want[] = {
      {"a", 1000 * kSec}, {"a/b", 2000 * kSec}, {"c", 3000 * kSec}, {"a/b/f", 9000 * kSec},
      {"a/g", 8000 * kSec}};
  for (const auto& [path, mtime] : want) {
    auto e = At(*a, path);
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(e->Attr.Mtime, mtime) << path;
  }
  // The root's listing changed with the import.
  EXPECT_GE(Snap(*a, kRootIno).Attr.Mtime, began);
}

// Runs two imports into one drive: the first puts a file, a directory and a link in place, and the
// second brings another kind, or another target, under each of those names. One new file shows
// that the rest still goes in.
TEST_F(ImportTest, ClashesAreLeftOutByTheirPathsAndTheRestIsImported) {
  std::string one = dir_ + "/one", two = dir_ + "/two";
  fs::create_directories(one + "/y");
  WriteFile(one + "/x", "file");
  WriteFile(one + "/y/in", "in");
  ASSERT_EQ(::symlink("first", (one + "/l").c_str()), 0);
  ASSERT_TRUE(Import(*svc_, "home", one).ok());

  // deeper and 1 have no clash of their own; they are lost only because x is refused, and so
  // appear in its line and not in lines of theirs.
  fs::create_directories(two + "/x/deeper");
  WriteFile(two + "/x/deeper/1", "1");
  WriteFile(two + "/y", "a file now");
  ASSERT_EQ(::symlink("second", (two + "/l").c_str()), 0);
  WriteFile(two + "/ok", "fine");
  auto st = Import(*svc_, "home", two);
  ASSERT_TRUE(st.ok()) << st.status().message();
  // The order is fixed because Walk sorts the names: l, x, y.
  EXPECT_EQ(st->refused,
            (std::vector<std::string>{
                two + "/l: a symbolic link to second, but /l on the drive links to first",
                two + "/x: a directory, but /x on the drive is a file; the 2 items below it are "
                      "not imported either",
                two + "/y: a file, but /y on the drive is a directory"}));
  // One for l, three for x with deeper and 1, one for y; with ok that makes the six listed.
  EXPECT_EQ(st->notImported, 5);
  EXPECT_EQ(st->totalItems, 6);
  EXPECT_FALSE(st->complete());
  EXPECT_EQ(st->files, 1);
  EXPECT_EQ(st->dirs + st->links, 0);

  auto a = Mount("a");
  EXPECT_TRUE(At(*a, "ok"));
  auto x = At(*a, "x");
  ASSERT_TRUE(x);
  EXPECT_TRUE(S_ISREG(x->Attr.Mode)) << "what the drive held stays";
  EXPECT_TRUE(At(*a, "y/in"));
}

// Covers three ways the command can end: 0 for a whole import, 3 when some items were left out, 1
// when the drive does not exist. Results go to standard output and complaints to standard error,
// so each is compared on its own.
TEST_F(ImportTest, TheCommandExitsNonZeroWhenItemsAreLeftOut) {
  std::string one = dir_ + "/one", two = dir_ + "/two";
  fs::create_directories(one);
  fs::create_directories(two + "/x");
  WriteFile(one + "/x", "file");
  WriteFile(two + "/x/in", "in");
  WriteFile(two + "/z", "z");
  struct Case {
    std::string drive, tree;
    int status;
    std::string out, err;
  } cases[] = {
      {"home", one, 0, "imported 1 item (0 directories, 1 file, 0 links), 4 B\n", ""},
      {"home", two, 3, "imported 1 item (0 directories, 1 file, 0 links), 1 B\n",
       "not imported: " + two + "/x: a directory, but /x on the drive is a file; the item "
       "below it is not imported either\n"
       "vantrel-service: the import is incomplete: 2 of 3 items not imported\n"},
      {"nope", one, 1, "", "vantrel-service: no drive named nope\n"},
  };
  // The cases build on each other: the second clashes with the file x that the first imported, so
  // their order matters.
  for (const Case& c : cases) {
    Ran r = Sh(Bin("import " + c.drive + " " + c.tree));
    EXPECT_EQ(r.status, c.status) << c.tree << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.tree;
    EXPECT_EQ(r.err, c.err) << c.tree;
  }
}

// On a terminal the import shows how far it is; the test above shows it
// quiet elsewhere.
TEST_F(ImportTest, TheCommandShowsProgressOnATerminal) {
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  std::string src = dir_ + "/src";
  fs::create_directories(src + "/d");
  WriteFile(src + "/d/f", std::string(1000, 'f'));
  // script(1) runs the command on a terminal of its own.
  Ran r = Sh("script -qec '" + Bin("import home " + src) + "' /dev/null");
  // The -e of script passes on the exit status of the command; without it script's own would be
  // checked.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A line rewritten in place, then cleared for the result.
  EXPECT_EQ(r.out.rfind("\rlisting: 1 item\33[K", 0), 0u) << r.out;
  // The carriage return and the erase sequence wipe the last progress line, so no rest of a longer
  // text stays behind the result.
  EXPECT_NE(r.out.find("\r\33[Kimported 2 items (1 directory, 1 file, 0 links), 1000 B"),
            std::string::npos)
      << r.out;
}

TEST(ImportProgressTest, SaysWhereTheImportIs) {
  ImportStats listing;
  listing.totalItems = 1;
  ImportStats copying;
  copying.listed = true;
  copying.totalItems = 1204;
  copying.totalBytes = int64_t{3} << 30;
  copying.readItems = 812;
  copying.readBytes = int64_t{1} << 30;
  using std::chrono::seconds;
  // No rate is shown while listing, nor at 100 ms, which is under the half second needed; after 8
  // seconds 1 GiB gives 1024 / 8 = 128 MiB/s.
  const std::tuple<ImportStats, std::chrono::steady_clock::duration, std::string> cases[] = {
      {listing, seconds(3), "listing: 1 item"},
      {copying, std::chrono::milliseconds(100), "812 of 1,204 items, 1.0 GiB of 3.0 GiB"},
      {copying, seconds(8), "812 of 1,204 items, 1.0 GiB of 3.0 GiB, 128.0 MiB/s"},
  };
  for (const auto& [stats, elapsed, text] : cases) EXPECT_EQ(ImportProgressText(stats, elapsed), text);
}

// Counts stored objects over three imports of one tree: the first stores all blocks, the second
// none and the third the one that changed. Gc then shows that the replaced block, and no other, is
// given up.
TEST_F(ImportTest, ImportingAgainStoresOnlyWhatChanged) {
  std::string src = dir_ + "/src";
  fs::create_directories(src + "/d");
  std::string big(kBig + 10, 'b');
  WriteFile(src + "/d/big", big);
  WriteFile(src + "/small", "small");
  auto first = Import(*svc_, "home", src);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->reusedBytes, 0);
  int64_t stored = Objects();
  // Two blocks of big and one of small.
  EXPECT_EQ(stored, 3);

  auto again = Import(*svc_, "home", src);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_TRUE(again->complete());
  EXPECT_EQ(again->reusedBytes, again->bytes);
  EXPECT_EQ(Objects(), stored) << "the same bytes are stored once";

  // A change in the second block stores that block alone.
  auto a = Mount("a");
  auto before = At(*a, "d/big");
  ASSERT_TRUE(before);
  // The length stays the same, so only the comparison of bytes can tell the blocks apart.
  big[kBig + 3] = 'X';
  WriteFile(src + "/d/big", big);
  ASSERT_TRUE(Import(*svc_, "home", src).ok());
  EXPECT_EQ(Objects(), stored + 1);
  auto after = At(*a, "d/big");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->Blocks.size(), 2u);
  EXPECT_EQ(after->Blocks[0].Key, before->Blocks[0].Key);
  EXPECT_NE(after->Blocks[1].Key, before->Blocks[1].Key);
  auto tail = a->GetObject(after->Blocks[1].Key);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, big.substr(kBig));
  // The replaced block goes once mounts can no longer read it; every other
  // object is named by a file.
  auto gc = svc_->Gc(std::chrono::seconds(-1));
  ASSERT_TRUE(gc.ok());
  EXPECT_EQ(gc->removed, 0) << "mounts may still read the replaced block";
  EXPECT_EQ(gc->recentlyReplaced.objects, 1);
  // Goes just past the time during which mounts may read a replaced block; the same Gc call then
  // removes it.
  Advance(svc_->readWindow() + std::chrono::seconds(1));
  gc = svc_->Gc(std::chrono::seconds(-1));
  ASSERT_TRUE(gc.ok());
  EXPECT_EQ(gc->removed, 1) << "only the replaced block";
  // Still three: the first block of big, its new second block and small.
  EXPECT_EQ(gc->named.objects, stored);
}

TEST_F(ImportTest, TokenAddOutWritesAPrivateFile) {
  std::string file = dir_ + "/token";
  WriteFile(file, "an old token\n");
  // Mode 0644 on a file that exists already: a mode given at creation has no effect then, so the
  // command has to narrow it or replace the file.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  Ran r = Sh(Bin("token add home --out " + file));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "the token is not printed";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = ReadFile(file);
  ASSERT_FALSE(token.empty());
  token.pop_back();
  TestClient c(svc_->url(), token);
  EXPECT_TRUE(c.Hello("c").ok()) << "the file holds a token of the drive";

  // Printed into a file that others can read, the token comes with a warning.
  Ran printed = Sh(Bin("token add home"));
  // Sh sends the output to a file made under umask 022, so others can read it; that is what brings
  // the warning.
  ASSERT_EQ(printed.status, 0);
  EXPECT_NE(printed.err.find("the token went to a file that others can read"), std::string::npos)
      << printed.err;
  Ran piped = Sh(Bin("token add home") + " | cat");
  EXPECT_EQ(piped.err.find("others can read"), std::string::npos) << piped.err;

  // A file that cannot be written leaves no valid token.
  auto tokens = svc_->Tokens("home");
  ASSERT_TRUE(tokens.ok());
  Ran failed = Sh(Bin("token add home --out " + dir_ + "/no/such/dir/token"));
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("cannot write " + dir_ + "/no/such/dir/token"), std::string::npos)
      << failed.err;
  auto now = svc_->Tokens("home");
  ASSERT_TRUE(now.ok());
  // One more than before: the token was made before the file was tried, and is kept on the list as
  // revoked.
  ASSERT_EQ(now->size(), tokens->size() + 1);
  EXPECT_NE(now->back().revoked, 0) << "a token nobody holds is revoked";
}

TEST_F(ImportTest, TheCommandListsRevokedTokensAndGcSaysWhatItKept) {
  ASSERT_TRUE(svc_->AddToken("home").ok());
  // The fixture's token has number 1, as the listing below shows, so the one just added is 2.
  Ran revoked = Sh(Bin("token revoke 2"));
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  Ran listed = Sh(Bin("token list home"));
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::stringstream lines(listed.out);
  std::string one, two;
  std::getline(lines, one);
  std::getline(lines, two);
  EXPECT_EQ(one.rfind("1\thome\tmade ", 0), 0u) << listed.out;
  EXPECT_EQ(one.find("revoked"), std::string::npos) << listed.out;
  EXPECT_EQ(two.rfind("2\thome\tmade ", 0), 0u) << listed.out;
  EXPECT_NE(two.find("\trevoked 20"), std::string::npos) << listed.out;

  // One object a file names, one replaced just now, one no file names yet.
  std::string src = dir_ + "/src";
  fs::create_directories(src);
  // The three contents have 5, 6 and 11 bytes, so the size in each line of the gc output tells
  // which object it means.
  WriteFile(src + "/f", "first");
  ASSERT_TRUE(Import(*svc_, "home", src).ok());
  WriteFile(src + "/f", "second");
  ASSERT_TRUE(Import(*svc_, "home", src).ok());
  auto a = Mount("a");
  // Stored but never committed, as by a mount that has not finished writing: no file names this
  // object.
  ASSERT_TRUE(a->PutObject(proto::BlockKey(a->client, 1), "uncommitted").ok());
  Ran gc = Sh(Bin("gc"));
  ASSERT_EQ(gc.status, 0) << gc.err;
  EXPECT_EQ(gc.out,
            "removed 0 objects (0 B)\n"
            "kept 1 object (6 B): files name them\n"
            "kept 1 object (5 B): replaced less than 1h5m30s ago, so mounts may still read them\n"
            "kept 1 object (11 B): no file names them yet and they were stored less than 6 days "
            "ago, so a mount may still commit them\n");
}

}  // namespace
}  // namespace vantrel::service::testing
