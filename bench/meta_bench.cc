// The service's metadata stores side by side in one run: SQLite (synced WAL)
// and PostgreSQL (a cluster of the bench's own that syncs its commits), each
// behind a service on loopback.
//   - commits of 1,000 creates (creates/s);
//   - Watch of a directory of 10,000 entries;
//   - 64 mounts, each of its own drive, committing batches of 16 creates at
//     once, through one service and, on PostgreSQL, through two service
//     processes (two Service objects with their own connections) on one
//     store (commits/s);
//   - the time from the SIGKILL of the service process a mount commits
//     through until its next commit is acknowledged by the other one.
// Needs PostgreSQL 15 (scripts/setup); without it only SQLite is measured.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "service/server.h"
#include "service/testing/child.h"
#include "service/testing/client.h"
#include "service/testing/pg_cluster.h"
#include "volume/client/rpc.h"

namespace vantrel::service {
namespace {

using testing::TestClient;

enum Kind { kSqlite = 0, kPostgres = 1 };

// A data directory and its store, with `instances` services on it.
struct Env {
  std::string dir, meta;
  std::vector<std::unique_ptr<Service>> svcs;

  Env(Kind kind, int instances) {
    dir = (std::filesystem::temp_directory_path() / "vantrel-meta-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    if (kind == kPostgres) meta = Cluster()->NewDatabase().value();
    for (int i = 0; i < instances; ++i) {
      Options o;
      o.dataDir = dir + "/data";
      o.meta = meta;
      o.create = true;
      o.pollHold = std::chrono::seconds(20);
      auto s = Service::Open(o);
      if (!s.ok()) {
        fprintf(stderr, "%s\n", s.status().message().c_str());
        std::abort();
      }
      if (!(*s)->Start("127.0.0.1:0").ok()) std::abort();
      svcs.push_back(std::move(*s));
    }
  }
  ~Env() {
    for (auto& s : svcs) s->Stop();
    svcs.clear();
    std::filesystem::remove_all(dir);
  }

  static testing::PgCluster* Cluster() {
    static auto c = testing::PgCluster::Start(true);
    return c.ok() ? c->get() : nullptr;
  }
};

bool Skip(benchmark::State& state, Kind kind) {
  if (kind == kPostgres && !Env::Cluster()) {
    state.SkipWithError("PostgreSQL 15 is not installed (scripts/setup)");
    return true;
  }
  return false;
}

proto::Op CreateOp(uint64_t dir, uint64_t ino, std::string name, bool isDir, uint64_t ver) {
  proto::Op o;
  o.Kind = proto::kOpCreate;
  o.Dir = dir;
  o.Ino = ino;
  o.Name = std::move(name);
  o.Attr.Mode = isDir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  o.Attr.Nlink = isDir ? 2 : 1;
  o.IsDir = isDir;
  o.New = ver;
  o.Time = 1;
  return o;
}

// A mount of one drive that commits creates in fresh directories.
struct Sender {
  std::unique_ptr<TestClient> c;
  uint64_t batch = 0, ver = 0, next = 0, end = 0;
  int dirs = 0;

  Sender(const std::string& url, const std::string& token) {
    c = std::make_unique<TestClient>(url, token);
    if (!c->Hello("bench").ok()) std::abort();
  }
  uint64_t Ino() {
    if (next == end) {
      proto::AllocResp a;
      if (!c->Call(proto::kAlloc, proto::Empty{}, &a).ok()) std::abort();
      next = a.Start;
      end = a.Start + a.N;
    }
    return next++;
  }
  // A directory in the root with n files, in one batch.
  proto::CommitReq Batch(size_t n) {
    proto::CommitReq req;
    req.Batch = ++batch;
    req.Nonce = batch;
    req.LastWins = true;
    uint64_t d = Ino();
    req.Ops.push_back(CreateOp(1, d, "d" + std::to_string(dirs++), true, ++ver));
    for (size_t i = 1; i < n; ++i)
      req.Ops.push_back(CreateOp(d, Ino(), "f" + std::to_string(i), false, ++ver));
    return req;
  }
  void Send(const proto::CommitReq& req) {
    proto::CommitResp resp;
    Status st = c->Call(proto::kCommit, req, &resp);
    if (!st.ok() || !resp.Refused.empty()) {
      fprintf(stderr, "commit: %s\n", st.message().c_str());
      std::abort();
    }
  }
};

void BM_CommitOf1000Creates(benchmark::State& state) {
  Kind kind = static_cast<Kind>(state.range(0));
  if (Skip(state, kind)) return;
  Env env(kind, 1);
  Sender s(env.svcs[0]->url(), env.svcs[0]->EnsureDrive("bench")->token);
  for (auto _ : state) {
    state.PauseTiming();
    auto req = s.Batch(1000);
    state.ResumeTiming();
    s.Send(req);
  }
  state.counters["creates/s"] =
      benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommitOf1000Creates)
    ->ArgName("postgresql")->Arg(kSqlite)->Arg(kPostgres)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatchOf10000Entries(benchmark::State& state) {
  Kind kind = static_cast<Kind>(state.range(0));
  if (Skip(state, kind)) return;
  Env env(kind, 1);
  Sender s(env.svcs[0]->url(), env.svcs[0]->EnsureDrive("bench")->token);
  uint64_t dir = 0;
  for (int i = 0; i < 10; ++i) {
    auto req = s.Batch(i == 0 ? 1001 : 1000);
    if (i == 0) {
      dir = req.Ops[0].Ino;
    } else {
      req.Ops.erase(req.Ops.begin());  // into the first directory
      for (size_t j = 0; j < req.Ops.size(); ++j) {
        req.Ops[j].Dir = dir;
        req.Ops[j].Name = "g" + std::to_string(i) + "-" + std::to_string(j);
      }
      proto::Op extra = CreateOp(dir, s.Ino(), "h" + std::to_string(i), false, ++s.ver);
      req.Ops.push_back(extra);
    }
    s.Send(req);
  }
  for (auto _ : state) {
    proto::WatchResp w;
    if (!s.c->Call(proto::kWatch, proto::WatchReq{{proto::WatchDir{dir, 0}}}, &w).ok()) std::abort();
    if (w.Dirs.at(0).Entries.size() != 10000) std::abort();
  }
}
BENCHMARK(BM_WatchOf10000Entries)
    ->ArgName("postgresql")->Arg(kSqlite)->Arg(kPostgres)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 mounts of 64 drives, spread over the instances, each sending 20 batches.
void BM_64MountsCommitting(benchmark::State& state) {
  Kind kind = static_cast<Kind>(state.range(0));
  int instances = static_cast<int>(state.range(1));
  if (Skip(state, kind)) return;
  constexpr int kMounts = 64, kBatches = 20;
  int64_t commits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Env env(kind, instances);
    std::vector<std::unique_ptr<Sender>> senders;
    std::vector<std::vector<proto::CommitReq>> reqs(kMounts);
    for (int m = 0; m < kMounts; ++m) {
      auto& svc = env.svcs[static_cast<size_t>(m % instances)];
      auto d = svc->EnsureDrive("d" + std::to_string(m));
      senders.push_back(std::make_unique<Sender>(svc->url(), d->token));
      for (int b = 0; b < kBatches; ++b) reqs[static_cast<size_t>(m)].push_back(senders.back()->Batch(16));
    }
    state.ResumeTiming();
    std::vector<std::thread> ts;
    for (int m = 0; m < kMounts; ++m) {
      ts.emplace_back([&, m] {
        for (const auto& r : reqs[static_cast<size_t>(m)]) senders[static_cast<size_t>(m)]->Send(r);
      });
    }
    for (auto& t : ts) t.join();
    state.PauseTiming();
    commits += kMounts * kBatches;
    senders.clear();
    state.ResumeTiming();
  }
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_64MountsCommitting)
    ->ArgNames({"postgresql", "instances"})
    ->Args({kSqlite, 1})->Args({kPostgres, 1})->Args({kPostgres, 2})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Two `vantrel-service serve` processes on one store; a mount names both.
void BM_CommitAgainAfterSigkill(benchmark::State& state) {
  if (Skip(state, kPostgres)) return;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = (std::filesystem::temp_directory_path() / "vantrel-meta-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    std::string meta = Env::Cluster()->NewDatabase().value();
    std::string token;
    {
      Options o;
      o.dataDir = dir + "/data";
      o.meta = meta;
      o.create = true;
      auto svc = Service::Open(o);
      if (!svc.ok() || !(*svc)->CreateDrive("home").ok()) std::abort();
      token = (*svc)->AddToken("home")->token;
    }
    auto first = std::make_unique<testing::Child>(VANTREL_SERVICE_BIN, dir + "/data", meta);
    testing::Child second(VANTREL_SERVICE_BIN, dir + "/data", meta);
    if (first->url().empty() || second.url().empty()) std::abort();
    client::ServiceClient c;
    c.conf.Server = first->url() + "," + second.url();
    c.conf.Token = token;
    proto::HelloResp h;
    if (!c.rpc(proto::kHello, proto::HelloReq{"bench", 0}, &h).ok()) std::abort();
    c.num = h.Client;
    proto::AllocResp a;
    if (!c.rpc(proto::kAlloc, proto::Empty{}, &a).ok()) std::abort();
    auto commit = [&](uint64_t n) {
      proto::CommitReq req;
      req.Batch = n;
      req.Nonce = n;
      req.LastWins = true;
      req.Ops = {CreateOp(1, a.Start + n, "d" + std::to_string(n), true, n)};
      proto::CommitResp resp;
      if (!c.rpc(proto::kCommit, req, &resp).ok() || !resp.Refused.empty()) std::abort();
    };
    commit(1);
    state.ResumeTiming();
    first->Kill();
    commit(2);
    state.PauseTiming();
    c.stopCalls();
    first.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CommitAgainAfterSigkill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vantrel::service
