// Read figures through the mount object's Read over loopback HTTP from the
// reference service: a 1 GiB file read in order from a cold cache and from a
// warm one, 16 readers of one cold file (how many copies of it the store
// serves), and random 4 KiB reads over the warm file on 1 and 8 threads.
//
// VANTREL_READ_BENCH_MIB sets the file's size (default 1024).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "service/import.h"
#include "service/server.h"
#include "service/testing/client.h"
#include "volume/client/fs.h"
#include "volume/util/disk.h"
#include "volume/util/log.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

namespace fs = std::filesystem;

// Counts the bytes the store hands out, passing every call on. (The mount's
// store streams; without Streamer here the bench would measure the mount
// receiving every object whole.)
class CountingStore : public objstore::Store,
                      public objstore::Ranger,
                      public objstore::Presigner,
                      public objstore::Streamer {
 public:
  explicit CountingStore(std::shared_ptr<objstore::Store> inner) : inner_(std::move(inner)) {}
  Result<std::string> Get(const std::string& key) override {
    auto r = inner_->Get(key);
    if (r.ok()) bytes += static_cast<int64_t>(r->size());
    return r;
  }
  Status Put(const std::string& key, std::string_view b) override { return inner_->Put(key, b); }
  Result<objstore::RangeReply> GetRange(const std::string& key, int64_t off, int64_t n) override {
    auto r = objstore::Offers<objstore::Ranger>(inner_.get())->GetRange(key, off, n);
    if (r.ok()) bytes += static_cast<int64_t>(r->bytes.size());
    return r;
  }
  // Streamed as the mount's own store streams, counted as the bytes go by.
  Status GetTo(const std::string& key, objstore::Sink& sink) override {
    struct Counted : objstore::Sink {
      Counted(objstore::Sink& s, std::atomic<int64_t>& n) : inner(s), bytes(n) {}
      Status Add(std::string_view piece) override {
        bytes += static_cast<int64_t>(piece.size());
        return inner.Add(piece);
      }
      objstore::Sink& inner;
      std::atomic<int64_t>& bytes;
    } counted(sink, bytes);
    return objstore::Offers<objstore::Streamer>(inner_.get())->GetTo(key, counted);
  }
  void Presign(const std::vector<std::string>& keys) override {
    if (auto* p = objstore::Offers<objstore::Presigner>(inner_.get())) p->Presign(keys);
  }
  std::atomic<int64_t> bytes{0};

 private:
  std::shared_ptr<objstore::Store> inner_;
};

// A mount of the bench's drive with a cache of its own.
struct Mount {
  std::unique_ptr<Cache> cache;
  std::shared_ptr<CountingStore> store;
  std::unique_ptr<FS> fs;
  uint64_t ino = 0;
  ~Mount() {
    if (fs) fs->Close();
  }
};

class World {
 public:
  static World& Get() {
    static World w;
    return w;
  }
  int64_t size() const { return size_; }

  std::unique_ptr<Mount> mount() {
    auto m = std::make_unique<Mount>();
    std::string dir = base_ + "/cache" + std::to_string(++mounts_);
    fs::create_directories(dir);
    auto d = OpenOsDir(dir, false);
    auto c = Cache::Open(**d, dir, 1, int64_t{3} << 30, {});
    if (!c.ok()) Fail(c.status());
    m->cache = std::move(*c);
    Config conf;
    conf.Server = svc_->url();
    conf.Token = token_;
    conf.exchange = [url = svc_->url(), token = token_](const std::string& method,
                                                        const std::string& body,
                                                        std::stop_token) -> Result<std::string> {
      service::testing::TestClient tc(url, token);
      auto r = tc.Post(method, body);
      if (r.status != 200) return Status::Error(method + ": " + r.body, r.status);
      return r.body;
    };
    auto f = FS::New(std::move(conf));
    if (!f.ok()) Fail(f.status());
    m->fs = std::move(*f);
    // The signed-URL store of this mount, counted.
    m->store =
        std::make_shared<CountingStore>(std::shared_ptr<objstore::Store>(m->fs->makeRemote()));
    m->fs->startContent(m->store, m->cache.get(), 16, 0);
    EntryReply e;
    if (m->fs->Lookup(1, "big", &e) != kOK) Fail(Status::Error("no file"));
    m->ino = e.nodeid;
    OpenReply o;
    m->fs->Open(m->ino, 0, &o);
    return m;
  }

  // Reads [off, off + n) in chunks of `chunk`; the bytes read.
  static int64_t readRange(Mount& m, int64_t off, int64_t n, size_t chunk) {
    std::string out;
    int64_t got = 0;
    while (got < n) {
      if (m.fs->Read(m.ino, off + got, chunk, &out) != kOK || out.empty()) break;
      got += static_cast<int64_t>(out.size());
    }
    return got;
  }

  // Safe from the threads of one benchmark at once: the first one fills it.
  Mount& warm() {
    std::lock_guard<std::mutex> l(warmMu_);
    if (!warm_) {
      warm_ = mount();
      readRange(*warm_, 0, size_, 1 << 20);
    }
    return *warm_;
  }

 private:
  World() {
    SetLogSink([](std::string_view) {});
    const char* mib = std::getenv("VANTREL_READ_BENCH_MIB");
    size_ = int64_t{mib ? std::atoi(mib) : 1024} << 20;
    base_ = vantrel::testing::MakeTempDir("vantrel-read-bench");
    fs::create_directories(base_ + "/seed");
    {
      std::ofstream f(base_ + "/seed/big", std::ios::binary);
      std::mt19937_64 rng(1);
      std::string chunk(1 << 20, '\0');
      for (int64_t done = 0; done < size_; done += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
          uint64_t v = rng();
          std::memcpy(&chunk[i], &v, 8);
        }
        f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    service::Options o;
    o.dataDir = base_ + "/data";
    o.create = true;
    o.pollHold = std::chrono::milliseconds(200);
    auto s = service::Service::Open(o);
    if (!s.ok()) Fail(s.status());
    svc_ = std::move(*s);
    if (!svc_->CreateDrive("home").ok()) Fail(Status::Error("drive"));
    auto t = svc_->AddToken("home");
    token_ = t->token;
    if (!svc_->Start("127.0.0.1:0").ok()) Fail(Status::Error("start"));
    auto st = service::Import(*svc_, "home", base_ + "/seed");
    if (!st.ok()) Fail(st.status());
    fs::remove_all(base_ + "/seed");
  }
  ~World() {
    warm_.reset();
    if (svc_) svc_->Stop();
    fs::remove_all(base_);
  }
  [[noreturn]] static void Fail(const Status& s) {
    std::fprintf(stderr, "read bench: %s\n", s.message().c_str());
    std::exit(1);
  }

  std::string base_;
  int64_t size_ = 0;
  std::unique_ptr<service::Service> svc_;
  std::string token_;
  int mounts_ = 0;
  std::mutex warmMu_;
  std::unique_ptr<Mount> warm_;
};

// The whole file in 1 MiB reads from an empty cache, read-ahead on.
void BM_SequentialCold(benchmark::State& state) {
  World& w = World::Get();
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = w.mount();
    state.ResumeTiming();
    bytes += World::readRange(*m, 0, w.size(), 1 << 20);
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SequentialCold)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time to the first 128 KiB of a cold file (a fresh mount with an empty
// cache, the file looked up and opened): the block map, the URL and the
// first bytes of the object. The service's files are in the page cache, so
// this is the mount's and the loopback's part of a cold first byte.
void BM_FirstByteCold(benchmark::State& state) {
  World& w = World::Get();
  std::string out;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = w.mount();
    state.ResumeTiming();
    if (m->fs->Read(m->ino, 0, 128 << 10, &out) != kOK) state.SkipWithError("read");
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstByteCold)->Iterations(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same from a cache that holds the whole file.
void BM_SequentialWarm(benchmark::State& state) {
  World& w = World::Get();
  Mount& m = w.warm();
  int64_t bytes = 0;
  int64_t before = m.store->bytes.load();
  for (auto _ : state) bytes += World::readRange(m, 0, w.size(), 1 << 20);
  state.SetBytesProcessed(bytes);
  state.counters["store"] = double(m.store->bytes.load() - before);
}
BENCHMARK(BM_SequentialWarm)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 16 readers of one cold file at once, each from its start to its end: the
// store should serve one copy of it.
void BM_SharedCold(benchmark::State& state) {
  World& w = World::Get();
  double ratio = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = w.mount();
    state.ResumeTiming();
    std::vector<std::thread> readers;
    std::atomic<int64_t> read{0};
    for (int i = 0; i < 16; ++i)
      readers.emplace_back([&] { read += World::readRange(*m, 0, w.size(), 1 << 20); });
    for (auto& t : readers) t.join();
    bytes += read;
    ratio = double(m->store->bytes.load()) / double(w.size());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["store_bytes_per_file_byte"] = ratio;
}
BENCHMARK(BM_SharedCold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Random 4 KiB reads over the warm file.
void BM_Random4K(benchmark::State& state) {
  World& w = World::Get();
  Mount& m = w.warm();
  std::mt19937_64 rng(state.thread_index() + 1);
  std::string out;
  for (auto _ : state) {
    int64_t off =
        static_cast<int64_t>(rng() % static_cast<uint64_t>(w.size() - 4096)) & ~int64_t{4095};
    if (m.fs->Read(m.ino, off, 4096, &out) != kOK || out.size() != 4096)
      state.SkipWithError("read");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Random4K)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace vantrel::client
