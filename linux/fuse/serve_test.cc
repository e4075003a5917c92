#include "linux/fuse/serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "linux/fuse/mount_options.h"

namespace vantrel::fuse {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("vantrel-serve-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  fs::path path_;
};

TEST(CheckMountpoint, RefusesWhatWouldHideOrFailWithWhatToDo) {
  TempDir t;
  fs::create_directories(t / "empty");
  fs::create_directories(t / "full");
  std::ofstream(t / "full/x") << "x";
  std::ofstream(t / "file") << "x";
  struct Case {
    std::string dir;
    std::string want;  // "" for success
  } cases[] = {
      {t / "empty", ""},
      {t / "missing", "does not exist; make it with `mkdir -p"},
      {t / "file", "is not a directory"},
      {t / "full", "is not empty"},
  };
  for (const Case& c : cases) {
    Status st = CheckMountpoint(c.dir);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.dir << ": " << st.message();
    } else {
      EXPECT_NE(st.message().find(c.want), std::string::npos) << c.dir << ": " << st.message();
    }
  }
}

TEST(WithMountFields, AddsTheMountsOwnFieldsAndKeepsTheRest) {
  EXPECT_EQ(WithMountFields(R"({"Drive":"d","Unsent":3})", "/mnt/v", 42),
            R"({"Drive":"d","Unsent":3,"Mountpoint":"/mnt/v","Pid":42})");
  // The core's record has both fields, empty: they are filled in place.
  EXPECT_EQ(WithMountFields(R"({"Drive":"d","Mountpoint":"","Pid":0,"Bytes":1})", "/mnt/v", 42),
            R"({"Drive":"d","Mountpoint":"/mnt/v","Pid":42,"Bytes":1})");
  // A record the core could not make stays as it is rather than being lost.
  EXPECT_EQ(WithMountFields("not json", "/mnt/v", 42), "not json");
}

TEST(FindDaemon, FindsOnlyALiveDaemonOfThatMountpoint) {
  TempDir t;
  auto rec = [&](const std::string& id, int64_t pid, const std::string& mp) {
    std::string dir = t / ("mounts/" + id);
    ASSERT_TRUE(MakePrivateDir(dir).ok());
    ASSERT_TRUE(WriteFileAtomically(dir, "pid",
                                    "{\"Pid\":" + std::to_string(pid) + ",\"Mountpoint\":\"" + mp +
                                        "\"}\n")
                    .ok());
  };
  rec("gone", 0x7ffffff0, "/mnt/a");  // no such process
  rec("other", getpid(), "/mnt/b");
  ASSERT_TRUE(MakePrivateDir(t / "mounts/broken").ok());
  std::ofstream(t / "mounts/broken/pid") << "{";
  EXPECT_EQ(FindDaemon(t / "", "/mnt/a"), 0);
  EXPECT_EQ(FindDaemon(t / "", "/mnt/b"), getpid());
  rec("alive", getpid(), "/mnt/a");
  EXPECT_EQ(FindDaemon(t / "", "/mnt/a"), getpid());
  EXPECT_EQ(FindDaemon(t / "nowhere", "/mnt/a"), 0);
}

// The device's error is shown with its number, and the advice fits the error:
// a missing module and a device the user may not open need different fixes.
TEST(CheckFuseDevice, SaysTheErrorNumberAndWhatFitsIt) {
  struct Case {
    int err;
    std::string says;
  } cases[] = {
      {ENOENT, "No such file or directory (errno 2); install fuse3"},
      {ENODEV, "(errno 19); install fuse3 (`./scripts/setup`) and load the module"},
      {EACCES, "Permission denied (errno 13); this user may not use it: check its owner and "
               "mode (`ls -l /dev/fuse`)"},
      {EPERM, "Operation not permitted (errno 1); this user may not use it"},
      {EMFILE, "Too many open files (errno 24); check that the fuse module is loaded"},
  };
  for (const Case& c : cases) {
    std::string m = FuseDeviceMessage("/dev/fuse", c.err);
    EXPECT_EQ(m.rfind("/dev/fuse cannot be opened: ", 0), 0u) << m;
    EXPECT_NE(m.find(c.says), std::string::npos) << c.err << ": " << m;
  }
  TempDir t;
  EXPECT_EQ(CheckFuseDevice(t / "missing").message(),
            FuseDeviceMessage(t / "missing", ENOENT));
  // A directory opens for reading only: the error of the real open is the one shown.
  EXPECT_NE(CheckFuseDevice(t / "").message().find("(errno 21)"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::fuse
