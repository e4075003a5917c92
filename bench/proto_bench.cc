// The record stream encoding: encode and decode speed of the two bodies that
// get large, a Watch reply with one directory of 10,000 entries (about 1 MB)
// and a Commit request of 1,000 operations. The decoder should reach 400 MB/s
// or more. "allocs" counts heap allocations per decode, which should be only
// the strings and lists it produces (short strings need none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "volume/proto/codec.h"
#include "volume/proto/records.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Counts every allocation of the process; the benchmarks read the difference.
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vantrel::proto {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kNow = 1'767'000'000 * kSecond;

Attr FileAttr(uint64_t size, int64_t i) {
  Attr a;
  a.Mode = 0100644;
  a.Uid = 501;
  a.Gid = 20;
  a.Nlink = 1;
  a.Size = size;
  a.Atime = kNow + i * 7919;
  a.Mtime = kNow + i * 7919;
  a.Ctime = kNow + i * 7919 + 1;
  return a;
}

// A directory of 10,000 regular files of one small keyed block each.
WatchResp BigWatch() {
  DirSnap d;
  d.Dir = 1;
  d.Changed = 123456789;
  d.Attr = FileAttr(4096, 0);
  d.Attr.Mode = 040755;
  d.Ver = (7ull << 32) + 1;
  for (int i = 0; i < 10'000; ++i) {
    Entry e;
    e.Name = "photo-" + std::to_string(100000 + i) + ".jpg";
    e.Ino = 1000 + static_cast<uint64_t>(i);
    e.Attr = FileAttr(2'000'000 + static_cast<uint64_t>(i), i);
    e.Ver = (7ull << 32) + 100 + static_cast<uint64_t>(i);
    e.Blocks = {{0, "blk/7/" + std::to_string(5000 + i), 0, static_cast<int32_t>(e.Attr.Size)}};
    d.Entries.push_back(std::move(e));
  }
  return WatchResp{{std::move(d)}};
}

// 1,000 operations: creates each followed by a write of one inline block.
CommitReq BigCommit() {
  CommitReq c;
  c.Batch = 42;
  c.Nonce = 0x1234'5678'9abc'def0;
  c.Seg = "seg/7/42";
  c.LastWins = true;
  c.Again = true;
  int64_t off = 0;
  for (int i = 0; i < 1000; ++i) {
    Op op;
    op.Dir = 1;
    op.Ino = (7ull << 32) + static_cast<uint64_t>(i);
    op.Time = kNow + i;
    if (i % 2 == 0) {
      op.Kind = kOpCreate;
      op.Name = "draft-" + std::to_string(i) + ".txt";
      op.Attr = FileAttr(0, i);
      op.New = (7ull << 32) + static_cast<uint64_t>(i);
    } else {
      op.Kind = kOpWrite;
      op.Attr = FileAttr(30'000, i);
      op.Blocks = {{0, "", off, 30'000}};
      op.Base = (7ull << 32) + static_cast<uint64_t>(i - 1);
      op.New = op.Base + 1;
      op.HasBase = true;
      off += 30'000;
    }
    c.Ops.push_back(std::move(op));
  }
  c.SegSize = off;
  c.Objects = {{"seg/7/42", off}};
  return c;
}

template <class T>
void Encoding(benchmark::State& state, const T& v) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    EncodeTo(&out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}

template <class T>
void Decoding(benchmark::State& state, const T& v) {
  const std::string in = Encode(v);
  uint64_t allocs = 0;
  for (auto _ : state) {
    T out;
    uint64_t before = allocations.load(std::memory_order_relaxed);
    Status st = Decode(in, &out);
    allocs += allocations.load(std::memory_order_relaxed) - before;
    if (!st.ok()) state.SkipWithError(st.message().c_str());
    benchmark::DoNotOptimize(out);
    // Freeing the decoded value is the caller's cost, not the decoder's.
    state.PauseTiming();
    out = T{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["bytes"] = static_cast<double>(in.size());
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_EncodeWatchResp10k(benchmark::State& s) { Encoding(s, BigWatch()); }
void BM_DecodeWatchResp10k(benchmark::State& s) { Decoding(s, BigWatch()); }
void BM_EncodeCommitReq1k(benchmark::State& s) { Encoding(s, BigCommit()); }
void BM_DecodeCommitReq1k(benchmark::State& s) { Decoding(s, BigCommit()); }

BENCHMARK(BM_EncodeWatchResp10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeWatchResp10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeCommitReq1k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCommitReq1k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::proto
