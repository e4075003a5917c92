#include "tools/integrity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "volume/util/testing/temp_dir.h"

namespace vantrel::tools {
namespace {

namespace fs = std::filesystem;

class IntegrityTest : public ::testing::Test {
 protected:
  IntegrityTest() {
    dir_ = vantrel::testing::MakeTempDir("vantrel-integrity");
  }
  ~IntegrityTest() override { fs::remove_all(dir_); }

  IntegrityOptions Options(uint64_t seed, int ops) {
    IntegrityOptions o;
    o.dir = dir_;
    o.seed = seed;
    o.ops = ops;
    o.maxSize = 256 << 10;
    o.maxWrite = 32 << 10;
    return o;
  }
  std::string dir_;
};

TEST_F(IntegrityTest, APlainDirectoryPassesAndIsLeftClean) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::ostringstream trace;
    IntegrityOptions o = Options(seed, 400);
    o.trace = &trace;
    auto r = RunIntegrity(o);
    EXPECT_TRUE(r.ok()) << "seed " << seed << ": " << r.failure;
    EXPECT_EQ(r.steps, 400);
    // Every kind of step was made, so each was checked.
    for (const char* kind : {": write [", ": truncate to", ": mmap write", "msync", ": fsync",
                             ": fdatasync", ": close and reopen", ": read ["})
      EXPECT_NE(trace.str().find(kind), std::string::npos) << seed << ": no " << kind;
    EXPECT_TRUE(fs::is_empty(dir_)) << "a run that passes removes its files";
  }
}

// The fallocate steps' model holds on a local file system, which does every
// mode: what the exerciser expects of them is what Linux does.
TEST_F(IntegrityTest, FallocateStepsPassOnAPlainDirectory) {
  for (uint64_t seed : {4u, 5u}) {
    std::ostringstream trace;
    IntegrityOptions o = Options(seed, 400);
    o.fallocate = true;
    o.trace = &trace;
    auto r = RunIntegrity(o);
    EXPECT_TRUE(r.ok()) << "seed " << seed << ": " << r.failure;
    for (const char* kind : {": allocate [", ": allocate (size kept) [", ": punch a hole [",
                             ": zero [", ": zero (size kept) ["})
      EXPECT_NE(trace.str().find(kind), std::string::npos) << seed << ": no " << kind;
  }
}

TEST_F(IntegrityTest, ASeedReplaysTheSameSteps) {
  std::ostringstream first, again, other;
  IntegrityOptions o = Options(42, 150);
  o.trace = &first;
  ASSERT_TRUE(RunIntegrity(o).ok());
  o.trace = &again;
  ASSERT_TRUE(RunIntegrity(o).ok());
  EXPECT_EQ(first.str(), again.str());
  o.seed = 43;
  o.trace = &other;
  ASSERT_TRUE(RunIntegrity(o).ok());
  EXPECT_NE(first.str(), other.str());
}

// A change behind the exerciser's back is caught at the step it follows, and
// the files are kept for a look.
TEST_F(IntegrityTest, ABadFileIsCaughtAtItsStep) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> damage;
    const char* says;
  } cases[] = {
      {"a byte changed",
       [](const std::string& f) {
         int fd = ::open(f.c_str(), O_RDWR);
         char c = 0;
         ASSERT_EQ(::pread(fd, &c, 1, 0), 1);
         c ^= 0x5a;
         ASSERT_EQ(::pwrite(fd, &c, 1, 0), 1);
         ::close(fd);
       },
       "1 bytes differ, the first at 0"},
      {"bytes appended", [](const std::string& f) { std::ofstream(f, std::ios::app) << "extra"; },
       "bytes where the model has"},
  };
  for (const auto& tc : cases) {
    IntegrityOptions o = Options(7, 100);
    o.files = 1;
    int damagedAt = 0;
    const std::string file = dir_ + "/" + IntegrityFileName(7, 0);
    o.afterStep = [&](int step, const std::string&) {
      if (damagedAt == 0 && step >= 20 && fs::file_size(file) > 0) {
        damagedAt = step;
        tc.damage(file);
      }
    };
    auto r = RunIntegrity(o);
    ASSERT_FALSE(r.ok()) << tc.what;
    EXPECT_EQ(r.steps, damagedAt) << tc.what;
    EXPECT_EQ(r.failure.rfind("step " + std::to_string(damagedAt) + ": ", 0), 0u) << r.failure;
    EXPECT_NE(r.failure.find(tc.says), std::string::npos) << r.failure;
    EXPECT_TRUE(fs::exists(file)) << "kept after a failure";
    fs::remove(file);
  }
}

// What the second directory shows after the final fsync is checked too: here
// it holds other files under the same names, as a mount that did not see the
// changes would.
TEST_F(IntegrityTest, TheSecondDirectoryIsCheckedAfterTheFinalFsync) {
  std::string second = vantrel::testing::MakeTempDir("vantrel-integrity");
  IntegrityOptions o = Options(9, 50);
  o.files = 2;
  o.second = second;
  for (int i = 0; i < o.files; ++i) std::ofstream(second + "/" + IntegrityFileName(9, i)) << "stale";
  auto r = RunIntegrity(o);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.failure.rfind("after the final fsync, " + second + "/" + IntegrityFileName(9, 0), 0), 0u)
      << r.failure;

  fs::remove_all(second);
  r = RunIntegrity(o);
  EXPECT_NE(r.failure.find("after the final fsync, open " + second), std::string::npos) << r.failure;
}

// A second directory that shows the changes late, as another mount does: a
// mirror that copies the files over every 100 ms. The last look waits for it
// within the settle time, and without one catches the lag.
TEST_F(IntegrityTest, TheSecondDirectoryMayShowTheFinalStateWithinTheSettleTime) {
  const std::string second = vantrel::testing::MakeTempDir("vantrel-integrity");
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::thread mirror([&] {
    while (!stop) {
      if (!paused) {
        std::error_code ec;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
          const fs::path name = it->path().filename();
          const fs::path tmp = fs::path(second) / (".copy-" + name.string());
          std::error_code copied;
          fs::copy_file(it->path(), tmp, fs::copy_options::overwrite_existing, copied);
          if (!copied) fs::rename(tmp, fs::path(second) / name, copied);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  IntegrityOptions o = Options(11, 200);
  o.second = second;
  o.settle = std::chrono::seconds(60);
  auto r = RunIntegrity(o);
  EXPECT_TRUE(r.ok()) << r.failure;

  // The mirror lags behind for good: only a failure after the settle time.
  paused = true;
  o.settle = std::chrono::milliseconds(300);
  o.seed = 12;
  for (int i = 0; i < o.files; ++i) std::ofstream(second + "/" + IntegrityFileName(12, i)) << "stale";
  const auto began = std::chrono::steady_clock::now();
  r = RunIntegrity(o);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.failure.rfind("after the final fsync, ", 0), 0u) << r.failure;
  EXPECT_GE(std::chrono::steady_clock::now() - began, o.settle);
  stop = true;
  mirror.join();
  fs::remove_all(second);
}

}  // namespace
}  // namespace vantrel::tools
