// The C interface over a real mount of the reference service on loopback:
// what dc_mount starts is the mount object with the bridge's configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "service/import.h"
#include "service/server.h"
#include "volume/mac/drivecore/drivecore.h"

namespace vantrel::drivecore {
namespace {

namespace fs = std::filesystem;

// Seeds a service with one 20 MiB file and one small nested file, then drives a single mount
// through its whole life: list, look up, read, create, write, rename, status and unmount. Inode
// numbers found by the listing feed the later calls, so the steps depend on their order. A second
// mount with its own cache checks what the first one committed. Strings returned by the C
// interface pass through Take, which copies and frees them and turns null into "".
std::string Take(char* s) {
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

TEST(DriveCore, MountsADriveOfTheServiceAndReadsIt) {
  fs::path base = fs::temp_directory_path() / ("vantrel-dc-" + std::to_string(getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "seed/sub");
  std::string big(20 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so every page would look alike; i / 4096 adds one per
  // page, so data displaced by a page does not compare equal.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(base / "seed/big", std::ios::binary) << big;
  std::ofstream(base / "seed/sub/abcdef") << "six";
  service::Options o;
  o.dataDir = (base / "svc").string();
  o.create = true;
  o.pollHold = std::chrono::milliseconds(500);
  auto svc = service::Service::Open(o);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  ASSERT_TRUE((*svc)->CreateDrive("home").ok());
  auto tok = (*svc)->AddToken("home");
  ASSERT_TRUE(tok.ok());
  ASSERT_TRUE(service::Import(**svc, "home", (base / "seed").string()).ok());
  ASSERT_TRUE((*svc)->Start("127.0.0.1:0").ok());
  fs::create_directories(base / "cache");

  char* err = nullptr;
  // The core takes the server without a trailing slash, so the two added here must be stripped on
  // the way.
  const std::string server = (*svc)->url() + "//";
  uint64_t h = dc_mount(server.c_str(), tok->token.c_str(), "test", (base / "cache").c_str(), 64,
                        4321, 8765, nullptr, &err);
  ASSERT_NE(h, 0u) << (err != nullptr ? err : "");

  // The listing, packed: names in byte order, sizes, the owner mapping.
  char* buf = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(dc_readdir(h, 1, &buf, &len), 0);
  std::map<std::string, dc_attr> seen;
  // Entries vary in length: the name's length sits at offset 56, its bytes follow the header, and
  // DC_ENTRY_LEN gives the step to the next entry.
  for (uint64_t at = 0; len - at >= DC_ENTRY_HEADER;) {
    dc_attr a;
    uint16_t n;
    std::memcpy(&a, buf + at, sizeof a);
    std::memcpy(&n, buf + at + 56, sizeof n);
    seen[std::string(buf + at + DC_ENTRY_HEADER, n)] = a;
    at += DC_ENTRY_LEN(n);
  }
  std::free(buf);
  // Must hold before the lookups below, since operator[] would quietly insert a zeroed entry for a
  // missing name.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["big"].size, big.size());
  EXPECT_TRUE(S_ISREG(seen["big"].mode));
  EXPECT_TRUE(S_ISDIR(seen["sub"].mode));
  EXPECT_EQ(seen["big"].uid, 4321u);
  EXPECT_EQ(seen["big"].gid, 8765u);

  dc_attr f;
  ASSERT_EQ(dc_lookup(h, seen["sub"].ino, "abcdef", &f), 0);
  EXPECT_EQ(f.size, 3u);

  // A read across the first block boundary lands in the caller's buffer.
  ASSERT_EQ(dc_open(h, seen["big"].ino), 0);
  std::string got(1 << 20, '\0');
  int64_t count = 0;
  // 16773120: the 1 MiB read takes 4096 bytes from the first 16 MiB block and 1044480 from the
  // second, and ends before the file does.
  const uint64_t at = (16 << 20) - 4096;
  ASSERT_EQ(dc_read(h, seen["big"].ino, at, got.data(), static_cast<int64_t>(got.size()), &count), 0);
  EXPECT_EQ(count, static_cast<int64_t>(got.size()));
  // EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data.
  EXPECT_TRUE(got == big.substr(at, got.size()));
  EXPECT_EQ(dc_close(h, seen["big"].ino), 0);

  // Changes reach the service: once dc_fsync returns, a second mount of the
  // drive sees them.
  dc_attr a;
  ASSERT_EQ(dc_create(h, 1, "new", 0, 0644, nullptr, &a), 0);
  const uint64_t made = a.ino;
  ASSERT_EQ(dc_write(h, made, 0, "hello", 5), 0);
  EXPECT_EQ(dc_fsync(h, made), 0);
  ASSERT_EQ(dc_close(h, made), 0);
  ASSERT_EQ(dc_rename(h, 1, "big", 1, "huge", 0), 0);
  // The rename has no open file to sync, so inode 0 is passed; the second mount must already find
  // the new name.
  EXPECT_EQ(dc_fsync(h, 0), 0);
  fs::create_directories(base / "cache2");
  uint64_t other = dc_mount(server.c_str(), tok->token.c_str(), "other", (base / "cache2").c_str(),
                            64, 4321, 8765, nullptr, &err);
  ASSERT_NE(other, 0u) << (err != nullptr ? err : "");
  ASSERT_EQ(dc_lookup(other, 1, "new", &a), 0);
  EXPECT_EQ(a.size, 5u);
  ASSERT_EQ(dc_open(other, a.ino), 0);
  std::string hello(5, '\0');
  ASSERT_EQ(dc_read(other, a.ino, 0, hello.data(), 5, &count), 0);
  EXPECT_EQ(hello, "hello");
  EXPECT_EQ(dc_close(other, a.ino), 0);
  ASSERT_EQ(dc_lookup(other, 1, "huge", &a), 0);
  EXPECT_EQ(a.size, big.size());
  // 2 is ENOENT: errors come back as positive errno values.
  EXPECT_EQ(dc_lookup(other, 1, "big", &a), 2);
  dc_unmount(other);

  std::string status = Take(dc_status(h));
  EXPECT_EQ(status.rfind(R"({"Drive":"home",)", 0), 0u) << status;
  EXPECT_EQ(Take(dc_conflicts(h)), "") << "no conflict log yet";
  // The conflict log's tail, as the volume shows it: all of a short log.
  const std::string lines =
      "2026-03-01T14:05:09Z  write /big  not allowed\n2026-03-01T14:05:10Z  remove /sub  no\n";
  std::ofstream(base / "cache/conflicts.log") << lines;
  EXPECT_EQ(Take(dc_conflicts(h)), lines);
  // Unmounted while the service still runs, because closing a mount waits for its changes to be
  // committed.
  dc_unmount(h);
  EXPECT_EQ(Take(dc_status(h)), "{}");
  EXPECT_EQ(Take(dc_conflicts(h)), "") << "a handle that is not live";
  (*svc)->Stop();
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace vantrel::drivecore
