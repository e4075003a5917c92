// Local changes in the mount object: sequential writes into the unsent
// buffers, creates of empty files in one directory, the memory a queued
// operation costs, and the journal bytes written per byte of data when a
// file is appended to and closed again and again; and the commit sender's
// throughput against the reference service on loopback (many small files
// then one fsync, one large file written and fsynced).
//
// For the first four the drive is the in-memory fake drive; the journal is a
// real file below a temporary cache directory. Uploads and acknowledgements come from the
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

#include "service/server.h"
#include "volume/client/fs.h"
#include "volume/client/testing/fake_drive.h"
#include "volume/client/testing/write_back.h"
#include "volume/objstore/memstore.h"
#include "volume/util/testing/temp_dir.h"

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
    dir = vantrel::testing::MakeTempDir("vantrel-write-bench");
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

// ---- The commit sender against the reference service on loopback.

// A service in a temporary data directory, one drive and a token; objects go
// through signed URLs to the service's own store.
struct Served {
  std::string dir;
  std::unique_ptr<service::Service> svc;
  std::string token;

  Served() {
    dir = vantrel::testing::MakeTempDir("vantrel-send-bench");
    service::Options o;
    o.dataDir = dir + "/data";
    o.create = true;
    o.pollHold = std::chrono::milliseconds(300);
    auto s = service::Service::Open(o);
    if (!s.ok()) std::abort();
    svc = std::move(*s);
    if (!svc->CreateDrive("home").ok()) std::abort();
    auto t = svc->AddToken("home");
    if (!t.ok()) std::abort();
    token = t->token;
    if (!svc->Start("127.0.0.1:0").ok()) std::abort();
  }
  ~Served() {
    svc->Stop();
    svc.reset();
    std::filesystem::remove_all(dir);
  }
  // A mount that sends what it records, with the bridge's commit interval.
  std::unique_ptr<FS> mount(const std::string& cache) {
    Config c;
    c.Server = svc->url();
    c.Token = token;
    c.Label = cache;
    c.CacheDir = dir + "/" + cache;
    c.CacheMax = int64_t{4} << 30;
    c.Interval = std::chrono::milliseconds(200);
    std::filesystem::create_directories(c.CacheDir);
    auto r = FS::New(std::move(c));
    if (!r.ok()) std::abort();
    return std::move(*r);
  }
};

// 5,000 files of 4 KiB created, written and closed in 50 directories, then
// one fsync: the changes travel in batches of many files each, their bytes
// in each batch's segment.
void BM_SendSmallFilesThenFsync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string page(4096, 's');
  Caller who{501, 20, 022};
  Served served;
  int round = 0;
  for (auto _ : state) {
    const std::string tag = std::to_string(round++);
    std::unique_ptr<FS> fs = served.mount("c" + tag);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<uint64_t> dirs;
    for (int d = 0; d < 50; ++d) {
      EntryReply e;
      if (int err = fs->Mkdir(who, kRootIno, "r" + tag + "d" + std::to_string(d), 0755, &e)) {
        state.SkipWithError(("mkdir failed: " + std::to_string(err)).c_str());
        return;
      }
      dirs.push_back(e.nodeid);
    }
    for (int i = 0; i < n; ++i) {
      CreateReply c;
      if (fs->Create(who, dirs[i % 50], "f" + std::to_string(i), 0644, 0, &c)) {
        state.SkipWithError("create failed");
        return;
      }
      WriteReply w;
      (void)fs->Write(who, c.entry.nodeid, 0, page, &w);
      (void)fs->Flush(c.entry.nodeid);
      (void)fs->Release(c.entry.nodeid);
    }
    if (fs->FsyncDir(kRootIno)) state.SkipWithError("fsync failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    uint64_t batches = 0;
    {
      std::shared_lock<SpreadLock> lk(fs->mu);
      batches = fs->batch;
    }
    state.counters["batches"] = static_cast<double>(batches);
    fs->Close();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SendSmallFilesThenFsync)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(2)
    ->UseManualTime();

// One file written in 1 MiB pieces and fsynced: its 16 MiB blocks are
// staged and uploaded as objects of their own while the writer goes on.
void BM_SendSequentialWriteWithFsync(benchmark::State& state) {
  const int64_t total = state.range(0) * MiB;
  std::string piece(MiB, 'w');
  Caller who{501, 20, 022};
  Served served;
  int round = 0;
  for (auto _ : state) {
    std::unique_ptr<FS> fs = served.mount("c" + std::to_string(round));
    auto t0 = std::chrono::steady_clock::now();
    CreateReply c;
    if (fs->Create(who, kRootIno, "big" + std::to_string(round++), 0644, 0, &c)) {
      state.SkipWithError("create failed");
      return;
    }
    WriteReply w;
    for (int64_t off = 0; off < total; off += MiB) {
      if (fs->Write(who, c.entry.nodeid, static_cast<uint64_t>(off), piece, &w)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    if (fs->Fsync(c.entry.nodeid)) state.SkipWithError("fsync failed");
    (void)fs->Release(c.entry.nodeid);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    fs->Close();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_SendSequentialWriteWithFsync)->Arg(1024)->Unit(benchmark::kMillisecond)
    ->Iterations(2)->UseManualTime();

}  // namespace
}  // namespace vantrel::client

BENCHMARK_MAIN();
