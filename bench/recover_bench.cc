// Recovery: the time from the start of a mount to a usable mount when the
// cache directory holds the journal of a killed mount with 10,000 unsent
// operations and 1 GiB of staged blocks, and the throughput of the resend of
// those blocks, which runs after the start in the background.
//
// The journal and the staged blocks are real files below a temporary cache
// directory (written and synced before the clock starts, with the page cache
// dropped for the directory's files where the kernel lets us). The drive is
// the in-memory fake drive, which gives the journal's number back; the store
// is in memory, so the resend figure is the mount's own cost (read back,
// check, store), not a network's.
//   recover_bench [OPS [GIB]]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "volume/client/fs.h"
#include "volume/client/testing/fake_drive.h"
#include "volume/objstore/memstore.h"
#include "volume/proto/codec.h"
#include "volume/proto/keys.h"
#include "volume/util/crc32c.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

constexpr uint32_t kNum = 7;
constexpr int64_t kBlock = int64_t{16} << 20;

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Leaves what a killed mount with ops operations and blocks staged blocks
// of 16 MiB leaves.
bool Leave(const std::string& dir, int ops, int blocks) {
  auto base = OpenOsDir(dir, true);
  if (!base.ok()) return false;
  std::string bytes(static_cast<size_t>(kBlock), '\0');
  std::vector<JRec> recs;
  {
    auto cache = Cache::Open(**base, dir, 1, int64_t{64} << 30, {});
    if (!cache.ok()) return false;
    Staged staged(**cache);
    for (int b = 0; b < blocks; ++b) {
      for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(b + i / 4096);
      const std::string key = proto::BlockKey(kNum, static_cast<uint64_t>(b + 1));
      if (!staged.stage(key, bytes)) return false;
      JOp j;
      j.Op.Kind = 5;
      j.Op.Ino = 5000 + static_cast<uint64_t>(b);
      j.Op.Dir = 1;
      JBlock jb;
      jb.Key = key;
      jb.N = static_cast<int32_t>(kBlock);
      jb.Sum = Crc32c(bytes.data(), bytes.size());
      j.Blks.push_back(jb);
      j.Objs.push_back(proto::Object{key, kBlock});
      recs.push_back(OpRecord(recs.size() + 1, j));
    }
    if (!staged.syncStaged()) return false;
  }
  const std::string small(1024, 's');
  while (static_cast<int>(recs.size()) < ops) {
    JOp j;
    const uint64_t n = recs.size();
    j.Op.Kind = n % 2 ? 5 : 1;
    j.Op.Ino = 100000 + n / 2;
    j.Op.Dir = 1;
    j.Op.Name = "f" + std::to_string(n / 2);
    JBlock jb;
    jb.N = static_cast<int32_t>(small.size());
    jb.Data.assign(small.begin(), small.end());
    if (n % 2) j.Blks.push_back(jb);
    recs.push_back(OpRecord(n + 1, j));
  }
  Journal j(std::shared_ptr<Dir>(std::move(*base)), dir);
  return j.begin(HeaderRecord(kNum, 1, 0, 0, 4096, 0), recs).ok();
}

// Drops the page cache of the directory's files, so that the start reads
// them from the disk as after a reboot (best effort).
void Uncache(const std::string& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

int Run(int ops, int gib) {
  const std::string dir = vantrel::testing::MakeTempDir("vantrel-recover-bench");
  const int blocks = gib * 64;
  std::printf("leaving a journal of %d operations and %d staged blocks (%d GiB) in %s\n", ops,
              blocks, gib, dir.c_str());
  if (!Leave(dir, ops, blocks)) {
    std::printf("recover_bench: cannot prepare the cache directory\n");
    return 1;
  }
  Uncache(dir);

  testing::FakeDrive drive;
  drive.setScript([](const std::string& method,
                     const std::string& body) -> std::optional<Result<std::string>> {
    if (method != proto::kHello) return std::nullopt;
    proto::HelloResp r{kNum, "fake", 1, ""};
    return Result<std::string>(proto::Encode(r));
  });
  auto store = std::make_shared<objstore::MemStore>();
  Config c;
  c.CacheDir = dir;
  c.CacheMax = int64_t{2} << 30;
  c.LookAhead = false;
  c.Obj = store;
  // The fake drive takes no Commit: the figures are the start's and the
  // resend's, and the sender stays off.
  c.WriteBack = false;
  c.exchange = [&drive](const std::string& m, const std::string& b, std::stop_token st) {
    return drive.handle(m, b, st);
  };

  auto t0 = std::chrono::steady_clock::now();
  auto r = FS::New(std::move(c));
  const double start = Since(t0);
  if (!r.ok()) {
    std::printf("recover_bench: %s\n", r.status().message().c_str());
    return 1;
  }
  FS& fs = **r;
  size_t queued;
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    queued = fs.pending.size();
  }
  std::printf("mount usable after %.3f s (%zu operations taken over)\n", start, queued);
  // The first request a user makes: the root's attributes.
  auto t1 = std::chrono::steady_clock::now();
  AttrReply a;
  int err = fs.GetAttr(1, &a);
  std::printf("first request answered %.3f s later (status %d)\n", Since(t1), err);

  for (;;) {
    int64_t held = 0;
    {
      std::unique_lock<SpreadLock> lk(fs.mu);
      for (const pend& p : fs.pending) held += p.hold;
    }
    if (held == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double resend = Since(t0);
  std::printf("resend of %d blocks done %.3f s after the start: %.0f MiB/s\n", blocks, resend,
              static_cast<double>(blocks) * 16 / resend);
  fs.halt();
  {
    std::lock_guard<std::mutex> lock(fs.closeMu);
    fs.closed = true;
  }
  r->reset();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace vantrel::client

int main(int argc, char** argv) {
  int ops = argc > 1 ? std::atoi(argv[1]) : 10000;
  int gib = argc > 2 ? std::atoi(argv[2]) : 1;
  return vantrel::client::Run(ops, gib);
}
