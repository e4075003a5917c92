// The front end and a Linux FUSE mount of the same drive of the reference
// service: what one changes, the other sees; a change made through the
// kernel reaches the front end as an invalidation of the directory it holds.
// Needs /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "extension/drive_file_system.h"
#include "extension/host/test_host.h"
#include "linux/fuse/testing/drive_mounts.h"

namespace vantrel::extension {
namespace {

using namespace fskit;
using fskit::host::TestHost;
namespace stdfs = std::filesystem;

std::string Slurp(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(FrontEndAndFuse, SeeEachOthersChanges) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  const stdfs::path base = stdfs::temp_directory_path() / ("vantrel-ext-fuse-" + std::to_string(getpid()));
  fuse::testing::DriveOptions o;
  o.mounts = 1;
  auto d = fuse::testing::DriveMounts::Start(base, o);
  ASSERT_TRUE(d.ok()) << d.status().message();
  auto tok = (*d)->service().AddToken("home");
  ASSERT_TRUE(tok.ok());

  Environment env = Environment::current();
  const std::string caches = (base / "front").string();
  env.cachesDirectories = [caches] { return std::vector<std::string>{caches}; };
  auto fs = std::make_shared<DriveFileSystem>(env);
  TestHost h(fs, fs);
  ASSERT_TRUE(h.load("vantvolume://fuse-peer").ok());
  ASSERT_TRUE(h.activate({"server=" + (*d)->service().url() + ",token=" + tok->token}).ok());
  auto drive = h.walk("drive");
  ASSERT_TRUE(drive);

  // The front end's change, synchronised, is what the kernel mount reads.
  auto f = h.create(drive, "from-front", FSItemType::file);
  ASSERT_TRUE(f.ok()) << f.err();
  ASSERT_TRUE(h.open(f.result->item).ok());
  ASSERT_TRUE(h.write(f.result->item, 0, "written through the front end").ok());
  h.close(f.result->item);
  auto sub = h.create(drive, "sub", FSItemType::directory);
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(h.sync().err(), 0);
  ASSERT_TRUE((*d)->Mount(0).ok());
  EXPECT_EQ(Slurp((*d)->mnt(0) / "from-front"), "written through the front end");
  EXPECT_TRUE(stdfs::is_directory((*d)->mnt(0) / "sub"));

  // The kernel mount's change reaches the front end as a notice for the
  // directory it holds; its next lookup there finds the file.
  ASSERT_TRUE(h.open(sub.result->item, 1).ok());
  const size_t before = h.kernel().taken().size();
  std::ofstream((*d)->mnt(0) / "sub/from-fuse") << "written through the kernel";
  ASSERT_EQ(fuse::testing::FsyncMount((*d)->mnt(0)), 0);
  h.kernel().waitFor([&](const std::vector<host::Invalidation>& v) {
    for (size_t i = before; i < v.size(); i++) {
      if (v[i].item == sub.result->item) return true;
    }
    return false;
  });
  auto seen = h.lookup(sub.result->item, "from-fuse");
  ASSERT_TRUE(seen.ok()) << seen.err();
  ASSERT_TRUE(h.open(seen.result->item).ok());
  std::string got;
  ASSERT_TRUE(h.read(seen.result->item, 0, 100, &got).ok());
  EXPECT_EQ(got, "written through the kernel");
  h.close(seen.result->item);

  EXPECT_EQ(h.deactivate().err(), 0);
  EXPECT_EQ(h.unload().err(), 0);
  EXPECT_TRUE((*d)->Unmount(0).ok());
  EXPECT_EQ(h.checkReplies(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel::extension
