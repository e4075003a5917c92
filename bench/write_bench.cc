// Local changes in the mount object: sequential writes into the unsent
// buffers, creates of empty files in one directory, the memory a queued
// operation costs, and the journal bytes written per byte of data when a
// file is appended to and closed again and again.
//
// The drive is the in-memory fake drive; the journal is a real file below a
// temporary cache directory. Uploads and acknowledgements come from the
// test stand-in for the commit sender, as a sender that keeps up would give
// them; stored blocks are thrown away.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "volume/client/fs.h"
#include "volume/client/testing/fake_drive.h"
#include "volume/client/testing/write_back.h"
#include "volume/objstore/memstore.h"

namespace vantrel::client {
namespace {

using testing::FakeDrive;

constexpr int64_t MiB = 1 << 20;

// Stores nothing: the bytes of uploaded blocks are not the figure here.
class Discard : public objstore::Store {
 public:
  Result<std::string> Get(const std::string& key) override { return objstore::NotFound(key); }
  Status Put(const std::string&, std::string_view) override { return Status(); }
};

struct Mount {
  FakeDrive drive;
  std::string dir;
  std::unique_ptr<FS> fs;
  Caller who{501, 20, 022};
  // keep: stored blocks are kept (in memory) for a writer that reads them back.
  explicit Mount(bool keep = false) {
    char tmpl[] = "/tmp/vantrel-write-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    Config c;
    c.CacheDir = dir;
    c.LookAhead = false;
    c.Obj = keep ? std::shared_ptr<objstore::Store>(std::make_shared<objstore::MemStore>())
                 : std::make_shared<Discard>();
    c.Clock = [] { return int64_t{1'000'000'000'000}; };
    c.WriteBack = false;  // the bench acknowledges the queue itself
    c.exchange = [this](const std::string& m, const std::string& b, std::stop_token st) {
      return drive.handle(m, b, st);
    };
    auto r = FS::New(std::move(c));
    if (r.ok()) fs = std::move(*r);
  }
  ~Mount() {
    fs->Close();
    fs.reset();
    std::filesystem::remove_all(dir);
  }
  uint64_t create(uint64_t parent, const std::string& name) {
    CreateReply c;
    if (fs->Create(who, parent, name, 0644, 0, &c)) return 0;
    return c.entry.nodeid;
  }
  // What a sender that keeps up does between batches.
  void sent(uint64_t ino) {
    testing::FinishUploads(*fs, ino);
    testing::AckReady(*fs);
  }
};

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_SequentialWrite(benchmark::State& state) {
  const int64_t total = state.range(0) * MiB;
  std::string piece(MiB, 'w');
  for (auto _ : state) {
    Mount m;
    uint64_t f = m.create(kRootIno, "big");
    auto t0 = std::chrono::steady_clock::now();
    WriteReply w;
    for (int64_t off = 0; off < total; off += MiB) {
      if (m.fs->Write(m.who, f, static_cast<uint64_t>(off), piece, &w)) {
        state.SkipWithError("write failed");
        return;
      }
      // Each full 16 MiB block is handed over as the writer moves on.
      if ((off + MiB) % (16 * MiB) == 0) m.sent(f);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_SequentialWrite)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->UseManualTime();

void BM_CreateEmptyFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Mount m;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      uint64_t f = m.create(kRootIno, "f" + std::to_string(i));
      if (!f) {
        state.SkipWithError("create failed");
        return;
      }
      (void)m.fs->Release(f);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CreateEmptyFiles)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5)
    ->UseManualTime();

// The heap one queued attribute change holds (its record, its node reference,
// its journal record's buffers are not kept).
void BM_QueuedOpMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double perOp = 0;
  for (auto _ : state) {
    Mount m;
    std::vector<uint64_t> files;
    for (int i = 0; i < n; ++i) files.push_back(m.create(kRootIno, "f" + std::to_string(i)));
    testing::AckReady(*m.fs);
    malloc_trim(0);
    size_t before = HeapInUse();
    SetAttrRequest chmod;
    chmod.valid = kSetMode;
    chmod.mode = 0600;
    AttrReply a;
    for (uint64_t f : files) (void)m.fs->SetAttr(f, chmod, &a);
    perOp = static_cast<double>(HeapInUse() - before) / n;
  }
  state.counters["bytes_per_op"] = perOp;
}
BENCHMARK(BM_QueuedOpMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1,000 appends of 4 KiB to one file, each closed (flushed) at once. Every
// `cycle` appends the sender sends what is ready and the ticker makes the
// journal durable.
void BM_JournalBytesPerByte(benchmark::State& state) {
  const int cycle = static_cast<int>(state.range(0));
  double ratio = 0;
  std::string page(4096, 'a');
  for (auto _ : state) {
    Mount m(/*keep=*/true);
    uint64_t f = m.create(kRootIno, "log");
    m.sent(f);
    int64_t before = m.fs->journal->length();
    WriteReply w;
    for (int i = 0; i < 1000; ++i) {
      (void)m.fs->Write(m.who, f, uint64_t(i) * 4096, page, &w);
      (void)m.fs->Flush(f);
      if ((i + 1) % cycle == 0) {
        (void)m.fs->syncLog();
        m.sent(f);
      }
    }
    (void)m.fs->syncLog();
    ratio = static_cast<double>(m.fs->journal->length() - before) / (1000.0 * 4096);
  }
  state.counters["journal_bytes_per_byte"] = ratio;
}
BENCHMARK(BM_JournalBytesPerByte)->Arg(1)->Arg(20)->Arg(200)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::client

BENCHMARK_MAIN();
