// Namespace figures: cached Lookup and GetAttr (one thread and many), the
// merge of a large listing, the walk over a large tree with look-ahead on and
// off, and the memory a cached node costs.
//
// The drive is the in-memory fake drive, called in process (the walk gives
// each Watch a fixed latency so that what look-ahead saves shows in the wall
// time), and for one walk the reference service over loopback HTTP.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <stdlib.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/server.h"
#include "service/testing/client.h"
#include "volume/client/fs.h"
#include "volume/client/table.h"
#include "volume/client/testing/fake_drive.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

using testing::FakeDrive;

Config ConfigFor(FakeDrive* drive, bool lookAhead) {
  Config c;
  c.LookAhead = lookAhead;
  c.Clock = [] { return int64_t{1'000'000'000'000}; };  // stays fresh however long it runs
  c.exchange = [drive](const std::string& m, const std::string& b, std::stop_token st) {
    return drive->handle(m, b, st);
  };
  return c;
}

// A mount of a drive whose root holds 1000 files, all looked up once.
struct Warm {
  static constexpr int kFiles = 1000;
  FakeDrive drive;
  std::unique_ptr<FS> fs;
  std::vector<std::string> names;
  std::vector<uint64_t> inos;
  Warm() {
    for (int i = 0; i < kFiles; ++i) {
      names.push_back("file-" + std::to_string(i));
      inos.push_back(drive.create(kRootIno, names.back(), 1000));
    }
    auto r = FS::New(ConfigFor(&drive, true));
    fs = std::move(*r);
    EntryReply e;
    for (const auto& n : names) (void)fs->Lookup(kRootIno, n, &e);
  }
  static Warm& get() {
    static Warm w;
    return w;
  }
};

void BM_LookupCached(benchmark::State& state) {
  Warm& w = Warm::get();
  size_t i = state.thread_index() * 7919;
  EntryReply e;
  for (auto _ : state) {
    int err = w.fs->Lookup(kRootIno, w.names[i++ % Warm::kFiles], &e);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCached)->ThreadRange(1, 8)->UseRealTime();

void BM_GetAttrCached(benchmark::State& state) {
  Warm& w = Warm::get();
  size_t i = state.thread_index() * 7919;
  AttrReply a;
  for (auto _ : state) {
    int err = w.fs->GetAttr(w.inos[i++ % Warm::kFiles], &a);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAttrCached)->ThreadRange(1, 8)->UseRealTime();

// A listing of n files of `blocks` blocks each (0: empty files). The keys
// are of the length a drive's keys have after a while: a mount number and a
// block number of several digits, or the batch's segment for a short last
// block.
proto::DirSnap BigListing(int n, uint64_t ver, int blocks = 1) {
  proto::DirSnap snap;
  snap.Dir = kRootIno;
  snap.Changed = ver;
  snap.Attr.Mode = kTypeDir | 0755;
  uint64_t number = 1;
  for (int i = 0; i < n; ++i) {
    proto::Entry e;
    e.Name = "file-" + std::to_string(i) + ".dat";  // 10 to 19 bytes, like real names
    e.Ino = 100 + i;
    e.Ver = ver;
    e.Attr.Mode = kTypeFile | 0644;
    e.Attr.Size = blocks == 1 ? 1000 : uint64_t(blocks) << 24;
    for (int b = 0; b < blocks; ++b) {
      if (blocks == 1) {
        e.Blocks.push_back(proto::Block{0, "seg/1/" + std::to_string(i), 4096, 1000});
      } else {
        e.Blocks.push_back(proto::Block{static_cast<uint32_t>(b),
                                        "blk/1/" + std::to_string(number++), 0, 1 << 24});
      }
    }
    snap.Entries.push_back(std::move(e));
  }
  return snap;
}

// A first listing of 100,000 entries (range 0), and the refresh of one where
// every entry has a new version (range 1).
void BM_Merge(benchmark::State& state) {
  const int n = 100'000;
  const proto::DirSnap first = BigListing(n, 1);
  const proto::DirSnap second = BigListing(n, 2);
  for (auto _ : state) {
    state.PauseTiming();
    Notices notices;
    auto t = std::make_unique<NodeTable>(TableEnv{}, &notices);
    t->makeRoot();
    if (state.range(0) == 1) (void)t->took(*t->find(kRootIno), first, 0, 0);
    state.ResumeTiming();
    int err = t->took(*t->find(kRootIno), state.range(0) == 1 ? second : first, 0, 0);
    benchmark::DoNotOptimize(err);
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Merge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Walks a tree of 10,000 directories and 100,000 files the way a recursive
// listing does: the whole listing of a directory, then a lookup of each
// subdirectory and its listing. range(0): look-ahead on (1) or off (0);
// range(1): latency of each Watch in microseconds.
// Lists every directory below the root, as `find` does: a listing, then a
// lookup of each subdirectory.
void WalkTree(FS& fs, benchmark::State& state) {
  std::vector<uint64_t> todo{kRootIno};
  std::vector<Entry> list;
  EntryReply e;
  while (!todo.empty()) {
    uint64_t d = todo.back();
    todo.pop_back();
    if (fs.Entries(d, &list) != kOK) state.SkipWithError("a listing failed");
    for (const Entry& x : list) {
      if ((x.Attr.mode & kTypeMask) != kTypeDir) continue;
      if (fs.Lookup(d, x.Name, &e) == kOK) todo.push_back(e.nodeid);
    }
  }
}

void BM_Walk(benchmark::State& state) {
  const bool ahead = state.range(0) == 1;
  const auto latency = std::chrono::microseconds(state.range(1));
  double watches = 0, dirsAsked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FakeDrive drive;
    for (int t = 0; t < 100; ++t) {
      uint64_t top = drive.mkdir(kRootIno, "top-" + std::to_string(t));
      for (int f = 0; f < 10; ++f) drive.create(top, "file-" + std::to_string(f), 100);
      for (int s = 0; s < 99; ++s) {
        uint64_t sub = drive.mkdir(top, "sub-" + std::to_string(s));
        for (int f = 0; f < 10; ++f) drive.create(sub, "file-" + std::to_string(f), 100);
      }
    }
    drive.setScript([latency](const std::string& m, const std::string&)
                        -> std::optional<Result<std::string>> {
      if (m == proto::kWatch) std::this_thread::sleep_for(latency);
      return std::nullopt;
    });
    auto r = FS::New(ConfigFor(&drive, ahead));
    std::unique_ptr<FS> fs = std::move(*r);
    int before = drive.calls(proto::kWatch);
    int64_t dirsBefore = drive.watchedDirs();
    state.ResumeTiming();

    WalkTree(*fs, state);

    state.PauseTiming();
    watches = drive.calls(proto::kWatch) - before;
    dirsAsked = double(drive.watchedDirs() - dirsBefore);
    fs->Close();
    fs.reset();
    state.ResumeTiming();
  }
  state.counters["watch_calls"] = watches;
  state.counters["dirs_per_watch"] = watches ? dirsAsked / watches : 0;
}
BENCHMARK(BM_Walk)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 500})
    ->Args({1, 500})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same walk against the reference service in process, over loopback
// HTTP: the tree is committed once, then walked by a fresh mount with
// look-ahead off (range 0) and on (range 1).
struct ServiceTree {
  std::string dir;
  std::unique_ptr<service::Service> svc;
  std::string token;
  std::string error;

  static ServiceTree& get() {
    static ServiceTree t;
    return t;
  }
  ServiceTree() {
    dir = vantrel::testing::MakeTempDir("vantrel-nsbench");
    service::Options o;
    o.dataDir = dir + "/data";
    o.create = true;
    o.pollHold = std::chrono::milliseconds(500);
    auto s = service::Service::Open(o);
    if (!s.ok()) {
      error = s.status().message();
      return;
    }
    svc = std::move(*s);
    auto d = svc->EnsureDrive("bench");
    if (!d.ok() || !svc->Start("127.0.0.1:0").ok()) {
      error = "the service did not start";
      return;
    }
    token = d->token;
    Status st = build();
    if (!st.ok()) error = st.message();
  }
  ~ServiceTree() {
    if (svc) svc->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // 100 directories of 10 files and 99 subdirectories of 10 files each.
  Status build() {
    service::testing::TestClient c(svc->url(), token);
    ASSIGN_OR_RETURN(auto hello, c.Hello("bench"));
    uint64_t next = 0, end = 0;
    uint32_t vers = 0;
    uint64_t batch = 0;
    proto::CommitReq req;
    auto ino = [&]() -> Result<uint64_t> {
      if (next == end) {
        proto::AllocResp a;
        RETURN_IF_ERROR(c.Call(proto::kAlloc, proto::Empty{}, &a));
        next = a.Start;
        end = a.Start + a.N;
      }
      return next++;
    };
    auto flush = [&]() -> Status {
      if (req.Ops.empty()) return Status();
      req.Batch = ++batch;
      req.Nonce = batch * 7919 + 1;
      req.LastWins = true;
      proto::CommitResp resp;
      RETURN_IF_ERROR(c.Call(proto::kCommit, req, &resp));
      if (!resp.Refused.empty()) return Status::Error("refused: " + resp.Refused[0].Why);
      req.Ops.clear();
      return Status();
    };
    auto add = [&](uint64_t parent, const std::string& name, bool isDir) -> Result<uint64_t> {
      ASSIGN_OR_RETURN(uint64_t n, ino());
      proto::Op o;
      o.Kind = proto::kOpCreate;
      o.Dir = parent;
      o.Ino = n;
      o.Name = name;
      o.IsDir = isDir;
      o.Attr.Mode = isDir ? (kTypeDir | 0755) : (kTypeFile | 0644);
      o.Attr.Nlink = isDir ? 2 : 1;
      o.New = (uint64_t(hello.Client) << 32) | ++vers;
      o.Time = 1;
      req.Ops.push_back(std::move(o));
      if (req.Ops.size() == 1000) RETURN_IF_ERROR(flush());
      return n;
    };
    for (int t = 0; t < 100; ++t) {
      ASSIGN_OR_RETURN(uint64_t top, add(kRootIno, "top-" + std::to_string(t), true));
      for (int f = 0; f < 10; ++f) RETURN_IF_ERROR(add(top, "file-" + std::to_string(f), false).status());
      for (int s = 0; s < 99; ++s) {
        ASSIGN_OR_RETURN(uint64_t sub, add(top, "sub-" + std::to_string(s), true));
        for (int f = 0; f < 10; ++f) {
          RETURN_IF_ERROR(add(sub, "file-" + std::to_string(f), false).status());
        }
      }
    }
    return flush();
  }
};

void BM_WalkService(benchmark::State& state) {
  ServiceTree& tree = ServiceTree::get();
  if (!tree.error.empty()) {
    state.SkipWithError(tree.error.c_str());
    return;
  }
  std::atomic<int> watches{0};
  double calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Config c;
    c.Server = tree.svc->url();
    c.Token = tree.token;
    c.LookAhead = state.range(0) == 1;
    c.exchange = [&, url = tree.svc->url(), token = tree.token](
                     const std::string& method, const std::string& body,
                     std::stop_token) -> Result<std::string> {
      if (method == proto::kWatch) watches += 1;
      service::testing::TestClient client(url, token);
      auto r = client.Post(method, body);
      if (r.status == 0) return Status::Error(method + ": no reply");
      if (r.status != 200) return Status::Error(method + ": " + r.body, r.status);
      return r.body;
    };
    auto r = FS::New(std::move(c));
    if (!r.ok()) {
      state.SkipWithError(r.status().message().c_str());
      return;
    }
    std::unique_ptr<FS> fs = std::move(*r);
    watches = 0;
    state.ResumeTiming();

    WalkTree(*fs, state);

    state.PauseTiming();
    calls = watches.load();
    fs->Close();
    fs.reset();
    state.ResumeTiming();
  }
  state.counters["watch_calls"] = calls;
}
BENCHMARK(BM_WalkService)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Bytes the heap holds for n cached files of one directory: the node, its
// table entry, its name in the listing and its block map of range(1) blocks
// (range 0: empty files, which have none, as walk_bench.sh's do). The names
// fit a string's inline room, so the figure is the cost "plus its name" of a
// file whose name does not.
void BM_NodeMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const proto::DirSnap snap = BigListing(n, 1, static_cast<int>(state.range(1)));
  double perNode = 0;
  for (auto _ : state) {
    Notices notices;
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    {
      NodeTable t(TableEnv{}, &notices);
      t.makeRoot();
      (void)t.took(*t.find(kRootIno), snap, 0, 0);
      size_t after = mallinfo2().uordblks;
      perNode = double(after - before) / n;
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["bytes_per_node"] = perNode;
  state.counters["sizeof_node"] = sizeof(node);
  state.counters["blocks"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_NodeMemory)
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Args({100'000, 2})
    ->Args({100'000, 4})
    ->Args({10'000, 64})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::client
