/*
 * Runs the cache functions against real directories, journals and locks below a temporary root, so
 * that reading, listing and clearing are tested through the file system. The fixture lays out one
 * directory per cache id, and the tests fill these with pid records, journals, logs and error
 * messages. Each test then builds several caches at once and compares what comes back by id. The
 * test process's own pid plays a running daemon, while pids far above what Linux hands out play
 * dead ones. Dead mounts are tested against a table file in /proc/mounts form, so that nothing has
 * to be mounted.
 */
#include "linux/fuse/caches.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "volume/client/journal.h"
#include "volume/proto/records.h"
#include "volume/util/disk.h"

namespace vantrel::fuse {
namespace {

namespace fs = std::filesystem;

// Caches go below root_ + "/mounts", since that is where ListCaches and ClearCache look under the
// cache root they are given.
class Caches : public ::testing::Test {
 protected:
  // The pid in the name keeps test processes that run side by side apart; removing the directory
  // first drops what a killed run with the same pid left.
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("vantrel-caches-" + std::to_string(getpid()))).string();
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The objects directory also serves as a witness: the clearing test looks for it to see that a
  // refused cache was left in place.
  std::string Make(const std::string& id) {
    std::string d = root_ + "/mounts/" + id;
    fs::create_directories(d + "/objects/d7");
    return d;
  }
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A journal of mount 3 holding n operations the service has not acknowledged.
  static void Unsent(const std::string& dir, int n) {
    // A failed ASSERT returns from this helper only, so the calling test goes on and fails again
    // at its own checks.
    auto d = OpenOsDir(dir, true);
    ASSERT_TRUE(d.ok());
    client::Journal j(std::shared_ptr<Dir>(std::move(*d)), dir);
    std::vector<client::JRec> ops;
    for (int i = 1; i <= n; i++) {
      client::JOp op;
      op.Op.Kind = proto::kOpCreate;
      op.Op.Ino = 1000 + i;
      op.Op.Name = "f" + std::to_string(i);
      ops.push_back(client::OpRecord(i, op));
    }
    ASSERT_TRUE(j.begin(client::HeaderRecord(3, 7, 1, 0, 0, 0), ops).ok());
  }

  std::string root_;
};

TEST_F(Caches, ListSaysSizeAndStateOfEach) {
  // The one file of this cache, so its size must come out as exactly these 1000 bytes.
  Write(Make("idle") + "/objects/d7/blk_7_1", std::string(1000, 'x'));
  Write(Make("mounted") + "/pid",
        R"({"Pid":)" + std::to_string(getpid()) + R"(,"Mountpoint":"/mnt/x"})" "\n");
  // Linux gives out no pid above 4194304, so this one can never belong to a running process.
  Write(Make("gone") + "/pid", R"({"Pid":999999999,"Mountpoint":"/mnt/y"})");
  Unsent(Make("unsent"), 2);
  Write(Make("aside") + "/log/journal.broken-17", "x");
  Write(root_ + "/mounts/aside/log/journal.unsent-c3-b1-2", "x");
  // The name of this directory starts like a journal's but ends in ".blocks", so it must not raise
  // the count to 3.
  Write(root_ + "/mounts/aside/log/journal.unsent-c3-b1-2.blocks/blk_3_1", "x");
  // Neither this name nor "journal.new" has a prefix of a set-aside journal, so "gone" must count
  // none.
  Write(root_ + "/mounts/gone/log/client-key", "3 00\n");
  Write(root_ + "/mounts/gone/log/journal.new", "x");
  Write(Make("failed") + "/mount-error", "cannot reach the service");
  // A plain file among the caches is skipped, which leaves the six directories.
  Write(root_ + "/mounts/stray-file", "not a cache");

  std::map<std::string, CacheInfo> got;
  for (CacheInfo& c : ListCaches(root_)) got[c.id] = c;
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got["idle"].bytes, 1000);
  EXPECT_EQ(got["idle"].dir, root_ + "/mounts/idle");
  EXPECT_EQ(got["mounted"].pid, getpid());
  EXPECT_EQ(got["mounted"].mountpoint, "/mnt/x");
  EXPECT_EQ(got["gone"].pid, 0);  // its daemon has ended
  EXPECT_EQ(got["unsent"].unsent, 2);
  EXPECT_EQ(got["aside"].setAside, 2) << "a journal and its blocks count once";
  EXPECT_EQ(SetAsideText(got["aside"]), "2 journals set aside in " + root_ + "/mounts/aside/log");
  EXPECT_EQ(SetAsideText(got["gone"]), "");
  EXPECT_EQ(got["failed"].failure, "cannot reach the service");
  for (const char* quiet : {"idle", "gone", "failed"}) {
    EXPECT_EQ(got[quiet].unsent, 0) << quiet;
    EXPECT_EQ(got[quiet].setAside, 0) << quiet;
  }

  auto of = CacheOfMount(root_, "/mnt/x");
  ASSERT_TRUE(of.ok()) << of.status().message();
  EXPECT_EQ(of->id, "mounted");
  // A record of a dead daemon does not make its cache the one serving the mount point.
  EXPECT_FALSE(CacheOfMount(root_, "/mnt/y").ok());
  EXPECT_TRUE(ListCaches(root_ + "/nowhere").empty());
}

// A daemon that died without unmounting leaves its pid record and the
// kernel's mount: that is a dead mount, and only that.
TEST_F(Caches, ADeadDaemonWhoseMountTheKernelStillListsIsADeadMount) {
  const std::string table = root_ + "/mounts.table";
  // The table holds \040 as text, the octal escape of a blank (32), which must be decoded before
  // it equals the mount point in the pid record.
  Write(table,
        "proc /proc proc rw 0 0\n"
        "vantrel:home /mnt/dead fuse.vantrel rw 0 0\n"
        "vantrel:home /mnt/with\\040blank fuse.vantrel rw 0 0\n"
        "vantrel:home /mnt/again fuse.vantrel rw 0 0\n"
        "other /mnt/other fuse.sshfs rw 0 0\n");
  const std::string live = std::to_string(getpid());
  struct Case {
    const char* id;
    std::string pid;
    const char* mountpoint;
    const char* dead;  // "" when not dead
  } cases[] = {
      {"killed", "999999999", "/mnt/dead", "/mnt/dead"},
      {"blank", "999999998", "/mnt/with blank", "/mnt/with blank"},
      {"unmounted", "999999997", "/mnt/gone", ""},  // the kernel's mount went too
      {"not-ours", "999999996", "/mnt/other", ""},  // another file system there
      {"running", live, "/mnt/run", ""},            // its daemon lives
      {"old", "999999995", "/mnt/again", ""},       // served again from another cache
      {"again", live, "/mnt/again", ""},
  };
  for (const Case& c : cases) {
    Write(Make(c.id) + "/pid", R"({"Pid":)" + c.pid + R"(,"Mountpoint":")" + c.mountpoint +
                                   R"("})"
                                   "\n");
  }
  std::map<std::string, CacheInfo> got;
  // "old" is first read as dead, because the table lists /mnt/again; ListCaches then clears that,
  // as the live "again" records the same mount point.
  for (CacheInfo& c : ListCaches(root_, table)) got[c.id] = c;
  for (const Case& c : cases) {
    EXPECT_EQ(got[c.id].dead, c.dead) << c.id;
    EXPECT_EQ(got[c.id].deadPid, *c.dead ? std::stoll(c.pid) : 0) << c.id;
  }
  auto dead = DeadMountAt(root_, "/mnt/dead", table);
  ASSERT_TRUE(dead.has_value());
  EXPECT_EQ(dead->id, "killed");
  EXPECT_FALSE(DeadMountAt(root_, "/mnt/again", table).has_value());
  const std::string text = DeadMountText(*dead);
  EXPECT_NE(text.find("pid 999999999"), std::string::npos) << text;
  EXPECT_NE(text.find(" mount --id killed /mnt/dead`"), std::string::npos) << text;
  EXPECT_NE(text.find(" unmount /mnt/dead`"), std::string::npos) << text;
  // Its record is how the dead mount is known: the cache stays until then.
  Status kept = ClearCache(root_, "killed", table);
  EXPECT_NE(kept.message().find("left a dead mount"), std::string::npos) << kept.message();
  EXPECT_TRUE(fs::exists(root_ + "/mounts/killed/pid"));
  // A dead daemon's record alone does not hold a cache; the table must still list its mount.
  EXPECT_TRUE(ClearCache(root_, "unmounted", table).ok());
}

TEST_F(Caches, ClearRemovesOnlyWhatNoMountNeeds) {
  Write(Make("idle") + "/objects/d7/blk_7_1", "x");
  Write(Make("failed") + "/mount-error", "no");
  // A journal without operations has nothing unsent, so it must not stop the clearing.
  Unsent(Make("empty-journal"), 0);
  Write(Make("mounted") + "/pid",
        R"({"Pid":)" + std::to_string(getpid()) + R"(,"Mountpoint":"/mnt/x"})");
  Unsent(Make("unsent"), 3);
  Write(Make("aside") + "/log/journal.broken-17", "x");
  Write(root_ + "/mounts/aside/log/journal.unsent-c3-b1-2", "x");
  Write(root_ + "/mounts/aside/log/journal.unsent-c3-b1-2.blocks/blk_3_1", "x");
  Write(root_ + "/mounts/gone/log/client-key", "3 00\n");
  Write(root_ + "/mounts/gone/log/journal.new", "x");
  std::string locked = Make("starting");
  int fd = open((locked + "/mount.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file, not the process, so ClearCache's own open of mount.lock is
  // refused even from this same process. There is no pid record here, so the refusal can name no
  // mount point.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // a daemon starting there

  struct Case {
    const char* id;
    const char* refusal;  // nullptr: removed
  } cases[] = {
      {"idle", nullptr},
      {"failed", nullptr},
      {"empty-journal", nullptr},
      {"mounted", "in use by the mount at /mnt/x"},
      {"starting", "in use by the mount"},
      {"unsent", "holds 3 changes not yet sent"},
      {"aside", "journals set aside"},
      {"missing", "there is no cache missing"},
      {"..", "may not be"},
  };
  // ".." must be refused as an id before a path is made of it, as that path would be root_ itself.
  for (const Case& c : cases) {
    Status st = ClearCache(root_, c.id);
    const bool exists = fs::exists(root_ + "/mounts/" + c.id + "/objects");
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.ok()) << c.id << ": " << st.message();
      EXPECT_FALSE(fs::exists(root_ + "/mounts/" + c.id)) << c.id;
    } else {
      EXPECT_NE(st.message().find(c.refusal), std::string::npos) << c.id << ": " << st.message();
      // Neither of these two has an objects directory to look for.
      if (std::string(c.id) != "missing" && std::string(c.id) != "..") {
        EXPECT_TRUE(exists) << c.id;
      }
    }
  }
  // Held until here, so that the lock is still taken when "starting" is tried.
  close(fd);
}

}  // namespace
}  // namespace vantrel::fuse
