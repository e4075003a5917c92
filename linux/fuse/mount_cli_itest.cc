// The mount commands as a user meets them: the vantrel executable run with
// bad values and in situations a mount cannot start in. Each case must say
// what to do in one line, exit non-zero, and leave nothing mounted.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "volume/util/testing/shell.h"

namespace {

namespace fs = std::filesystem;

using vantrel::testing::Ran;
using vantrel::testing::Sh;

// Runs the built executable through a shell and checks its exit code and printed text; none of the
// tests needs a mount to succeed. Each test starts from a fresh directory tree below the temporary
// directory, and environment variables set by the fixture point the program's cache and data into
// that tree. This lets a test tell whether a refused attempt left a cache directory behind. The
// refusals are driven by a table: a row's command line is run, its result compared, and then the
// kernel's mount table is searched for the test's mount point.
Ran Vantrel(const std::string& args) { return Sh(std::string(VANTREL_BIN) + " " + args); }

// The mount point is a field between spaces in /proc/mounts, so searching with both spaces keeps
// "/tmp/a/mnt" from matching an entry for "/tmp/a/mnt2".
bool Mounted(const fs::path& dir) {
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + dir.string() + " ") != std::string::npos) return true;
  }
  return false;
}

class MountCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, which is why it is emptied first.
    base_ = fs::temp_directory_path() / ("vantrel-cli-" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "mnt");
    fs::create_directories(base_ / "full");
    std::ofstream(base_ / "full/x") << "x";
    std::ofstream(base_ / "token") << "t0ken\n";
    // Mode 0600 keeps the token file warning out of the output; an extra line would break the
    // one-line check on refusals.
    fs::permissions(base_ / "token", fs::perms::owner_read | fs::perms::owner_write);
    setenv("XDG_CACHE_HOME", (base_ / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
    // A token inherited from the developer's shell would upset the row that expects "needs an
    // access token".
    unsetenv("VANTREL_TOKEN");
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string P(const std::string& rel) { return (base_ / rel).string(); }
  fs::path base_;
};

TEST_F(MountCliTest, RefusalsSayWhatToDoAndLeaveNothingMounted) {
  // The shell interprets args, so '' arrives as an empty argument and the printf row passes a real
  // tab. The field says is a fragment to find, not the whole message. The code matters too: a
  // cache size of 10 expects 2, a missing directory expects 1. The "Connection refused" row relies
  // on nothing listening on loopback port 9.
  struct Case {
    std::string args;
    int code;
    std::string says;
  } cases[] = {
      {"mount --id .. " + P("mnt"), 2, "--id ..: the id may not be \".\" or \"..\""},
      {"mount --id a/b " + P("mnt"), 2, "may not contain \"/\""},
      {"mount --id '' " + P("mnt"), 2, "the id is empty"},
      {"mount --id " + std::string(256, 'i') + " " + P("mnt"), 2, "longer than 255 bytes"},
      {"mount --label \"$(printf 'a\\tb')\" " + P("mnt"), 2, "--label: the label may not contain control"},
      {"mount " + P("missing"), 1, "does not exist; make it with `mkdir -p"},
      {"mount " + P("full"), 1, "is not empty"},
      {"mount --server http://127.0.0.1:9 " + P("mnt"), 1, "needs an access token"},
      {"mount --server http://127.0.0.1:9 --token-file " + P("nofile") + " " + P("mnt"), 1,
       "cannot read the token file"},
      {"mount --seed " + P("full") + " --server http://127.0.0.1:9 " + P("mnt"), 2,
       "--seed fills the local drive"},
      {"mount --server http://127.0.0.1:9 --token-file " + P("token") + " " + P("mnt"), 1,
       "cannot reach the service at 127.0.0.1:9: Connection refused; is it running?"},
      {"mount --server ftp://127.0.0.1:9 --token-file " + P("token") + " " + P("mnt"), 2,
       "is no http:// or https:// address"},
      {"unmount " + P("mnt"), 1, "is not a vantrel mount"},
      {"umount " + P("mnt"), 1, "is not a vantrel mount"},
      {"status " + P("mnt"), 1, "is not the root of a vantrel mount"},
      {"volume mount " + P("missing"), 1, "does not exist; make it with `mkdir -p"},
      {"mount --token t0ken " + P("mnt"), 2, "--token: tokens are never taken on the command line"},
      {"mount --server http://127.0.0.1:9 --token=t0ken " + P("mnt"), 2, "--token-file FILE"},
      {"mount --cache 10 " + P("mnt"), 2, "--cache 10: the cache must hold at least 64 MiB"},
      {"mount --cache 0 " + P("mnt"), 2, "--cache 0: the cache must hold at least 64 MiB"},
      {"mount --cache 2X " + P("mnt"), 2, "--cache 2X: not a size"},
      {"mount --server http://10.0.0.5:7070 --token-file " + P("token") + " " + P("mnt"), 2,
       "plain http would send the access token to 10.0.0.5 unencrypted"},
      {"mount --server https://127.0.0.1:9 --ca-file " + P("nofile") + " --token-file " +
           P("token") + " " + P("mnt"),
       2, "--ca-file " + P("nofile") + ": cannot be read"},
      {"mount --owners drive --uid 5 " + P("mnt"), 2,
       "--uid and --gid name the owner every item shows; with --owners drive"},
      {"cache clear", 2, "name the caches to remove"},
      {"cache clear nope", 1, "there is no cache nope"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed args
  // tell which row it was.
  for (const Case& c : cases) {
    Ran r = Vantrel(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    // The first newline must also be the last character: "abc\n" has size 4 and its newline at 3,
    // while a second line would leave the first newline earlier.
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
    EXPECT_FALSE(Mounted(base_ / "mnt")) << c.args;
    // Nor a cache directory of an attempt that never mounted.
    EXPECT_FALSE(fs::exists(base_ / "cache/vantrel/mounts/default")) << c.args;
  }
}

TEST_F(MountCliTest, EveryCommandHasHelp) {
  for (const char* cmd : {"mount", "unmount", "umount", "status", "volume mount"}) {
    Ran r = Vantrel(std::string(cmd) + " --help");
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_NE(r.output.find("DIR"), std::string::npos) << cmd << ": " << r.output;
  }
  // The defaults the help names are the ones a mount uses.
  Ran r = Vantrel("mount --help");
  // 2G and default mirror kDefaultCacheBytes and kDefaultId, so changing either constant means
  // changing this list.
  for (const char* says : {"TEXT=2G", "TEXT=default", "--ca-file", "--insecure-http", "~/.cache/vantrel/mounts"}) {
    EXPECT_NE(r.output.find(says), std::string::npos) << says << ": " << r.output;
  }
  // The trailing space matters: without it the search would hit the legitimate --token-file
  // option.
  EXPECT_EQ(r.output.find("--token "), std::string::npos) << "--token is not offered: " << r.output;
}

TEST_F(MountCliTest, AnswersThatNeedNoMount) {
  // Unlike the refusals, these outputs are compared whole, so even an extra newline fails.
  // Clearing all caches when there are none must succeed silently.
  struct Case {
    std::string args;
    std::string says;
  } cases[] = {
      {"status", "No mount is running.\n"},
      {"cache list", "No caches in " + P("cache") + "/vantrel/mounts.\n"},
      {"cache clear --all", ""},
  };
  for (const Case& c : cases) {
    Ran r = Vantrel(c.args);
    EXPECT_EQ(r.code, 0) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output, c.says) << c.args;
  }
  // The version names the build: its commit and build type.
  Ran v = Vantrel("--version");
  EXPECT_EQ(v.code, 0) << v.output;
  // Searching backwards from position 0 can match only at the start, making this a prefix test;
  // the build details after it vary.
  EXPECT_EQ(v.output.rfind("vantrel 0.1.0 (build ", 0), 0u) << v.output;
  EXPECT_EQ(v.output.back(), '\n');
}

TEST_F(MountCliTest, WarnsOfATokenFileOthersCanRead) {
  // Adding bits to the fixture's 0600 gives 0644, the mode the expected warning prints.
  fs::permissions(base_ / "token", fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  Ran r = Vantrel("mount --server http://127.0.0.1:9 --token-file " + P("token") + " " + P("mnt"));
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("vantrel: warning: the token file " + P("token") +
                          " can be read by others (mode 0644); `chmod 600 " + P("token") + "`"),
            std::string::npos)
      << r.output;
  // The warning alone must not stop the command: it goes on to contact the service, and that
  // failure is what yields exit code 1.
  EXPECT_NE(r.output.find("cannot reach the service"), std::string::npos) << r.output;
}

}  // namespace
