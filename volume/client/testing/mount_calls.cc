/*
 * Calls an FS's request methods directly to make, find and read files; Put and Content record a
 * failed step with EXPECT and carry on, so the test fails but the helper still returns.
 */
#include "volume/client/testing/mount_calls.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string_view>
#include <thread>

namespace vantrel::client::testing {

namespace {
constexpr size_t kPiece = size_t{1} << 20;
}

// The seed alone fixes the generator's sequence, so a shorter pattern is a prefix of a longer one
// with the same seed.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Kill(std::unique_ptr<FS> m) {
  m->halt();
  {
    std::lock_guard<std::mutex> lock(m->closeMu);
    // Set before m goes out of scope at the end and the FS is destroyed.
    m->closed = true;
  }
  m->dirLock.reset();
}

uint64_t Put(FS& m, const Caller& who, uint64_t parent, const std::string& name,
             const std::string& bytes) {
  CreateReply c;
  EXPECT_EQ(m.Create(who, parent, name, 0644, 0, &c), kOK) << name;
  // 2.5 MiB goes out as writes at 0, 1 MiB and 2 MiB, the last of 0.5 MiB; empty bytes make no
  // write.
  for (size_t off = 0; off < bytes.size(); off += kPiece) {
    WriteReply w;
    EXPECT_EQ(m.Write(who, c.entry.nodeid, off, std::string_view(bytes).substr(off, kPiece), &w),
              kOK)
        << name << " at " << off;
  }
  EXPECT_EQ(m.Flush(c.entry.nodeid), kOK) << name;
  EXPECT_EQ(m.Release(c.entry.nodeid), kOK) << name;
  return c.entry.nodeid;
}

uint64_t Lookup(FS& m, uint64_t parent, const std::string& name) {
  EntryReply e;
  return m.Lookup(parent, name, &e) == kOK ? e.nodeid : 0;
}

std::string Content(FS& m, uint64_t ino) {
  OpenReply o;
  EXPECT_EQ(m.Open(ino, 0, &o), kOK);
  std::string all, chunk;
  for (;;) {
    EXPECT_EQ(m.Read(ino, all.size(), 4 * kPiece, &chunk), kOK);
    if (chunk.empty()) break;
    all += chunk;
  }
  EXPECT_EQ(m.Release(ino), kOK);
  return all;
}

}  // namespace vantrel::client::testing
