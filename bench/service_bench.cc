// The service on loopback: commits of 1,000 creates, Watch of a directory of
// 10,000 entries, object GET and PUT of 16 MiB, and the time until 64
// long-polling mounts see one mount's commit.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "service/server.h"
#include "service/testing/client.h"
#include "volume/proto/keys.h"

namespace vantrel::service {
namespace {

using testing::TestClient;

// One service with a drive, started once for all benchmarks.
struct Env {
  std::string dir;
  std::unique_ptr<Service> svc;
  std::string token;

  Env() {
    dir = (std::filesystem::temp_directory_path() / "vantrel-svc-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so from here on dir holds the real name
    // of the new directory.
    if (!mkdtemp(dir.data())) std::abort();
    Options o;
    o.dataDir = dir + "/data";
    o.create = true;
    // The poll benchmark needs this hold to be much longer than its 100 ms settling wait, because
    // a poller that returns without a change aborts the run.
    o.pollHold = std::chrono::seconds(20);
    auto s = Service::Open(o);
    if (!s.ok()) std::abort();
    svc = std::move(*s);
    token = svc->EnsureDrive("bench")->token;
    // Port 0 lets the system pick a free port, so clients must take the address from svc->url().
    if (!svc->Start("127.0.0.1:0").ok()) std::abort();
  }
  ~Env() {
    // Stop comes first, so that the data directory is not removed under a running service.
    svc->Stop();
    std::filesystem::remove_all(dir);
  }

  std::unique_ptr<TestClient> Mount() {
    auto c = std::make_unique<TestClient>(svc->url(), token);
    if (!c->Hello("bench").ok()) std::abort();
    return c;
  }
};

// The service starts at the first call and is torn down at process exit, so all benchmarks work on
// the same drive and see each other's files.
Env& E() {
  static Env env;
  return env;
}

// Returns the first of n consecutive inode numbers, joining the replies of several calls. If n is
// 1001 and the replies hold 400 each, starts of 1000, 1400 and 1800 give 1000. Had the second
// reply started at 2000 instead, the count would begin again there and the first 400 would stay
// unused.
uint64_t AllocN(TestClient& c, uint64_t n) {
  uint64_t first = 0, got = 0;
  while (got < n) {
    proto::AllocResp a;
    if (!c.Call(proto::kAlloc, proto::Empty{}, &a).ok()) std::abort();
    if (first == 0) first = a.Start;
    if (a.Start != first + got) {  // another range came between: start again
      first = a.Start;
      got = 0;
    }
    got += a.N;
  }
  return first;
}

proto::Op CreateOp(uint64_t dir, uint64_t ino, std::string name, bool isDir, uint64_t ver) {
  proto::Op o;
  o.Kind = proto::kOpCreate;
  o.Dir = dir;
  o.Ino = ino;
  o.Name = std::move(name);
  // The mode carries the file type bits beside the permissions, and the link count follows it: a
  // directory starts at 2, for its name in the parent and its own dot entry.
  o.Attr.Mode = isDir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  o.Attr.Nlink = isDir ? 2 : 1;
  o.IsDir = isDir;
  o.New = ver;
  o.Time = 1;
  return o;
}

// One committing mount with its own counters. Batch numbers start at 1 and rise by one per commit,
// and callers raise ver for each operation they build, so a Sender must not be shared between
// threads.
struct Sender {
  std::unique_ptr<TestClient> c = E().Mount();
  uint64_t batch = 0, ver = 0;

  proto::CommitResp Commit(std::vector<proto::Op> ops) {
    proto::CommitReq req;
    req.Batch = ++batch;
    req.Nonce = batch;
    req.LastWins = true;
    req.Ops = std::move(ops);
    proto::CommitResp resp;
    // A refused operation ends the run just as a failed call does, so no figure covers a commit
    // that was only partly applied.
    if (!c->Call(proto::kCommit, req, &resp).ok() || !resp.Refused.empty()) std::abort();
    return resp;
  }
  // A directory in the root holding n empty files; its inode.
  uint64_t Directory(size_t n, const std::string& name) {
    // The extra number is for the directory itself: it takes ino, and file i takes ino + 1 + i.
    uint64_t ino = AllocN(*c, n + 1);
    std::vector<proto::Op> ops = {CreateOp(1, ino, name, true, ++ver)};
    for (size_t i = 0; i < n; ++i) {
      ops.push_back(CreateOp(ino, ino + 1 + i, "file-" + std::to_string(i), false, ++ver));
      // The directory's own create counts towards the first batch. With n = 10000 there are 10001
      // operations: ten full batches, the first with 999 files, and a last one of a single file.
      if (ops.size() == 1000) {
        Commit(std::move(ops));
        // A moved-from vector has no specified contents; clear makes it empty for the next batch.
        ops.clear();
      }
    }
    if (!ops.empty()) Commit(std::move(ops));
    return ino;
  }
};

void BM_CommitOf1000Creates(benchmark::State& state) {
  Sender s;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    uint64_t ino = AllocN(*s.c, 1001);
    std::vector<proto::Op> ops = {CreateOp(1, ino, "c" + std::to_string(round++), true, ++s.ver)};
    // Starts at 1 because the directory's create is already in the list: with 999 files that makes
    // 1000 operations.
    for (uint64_t i = 1; i < 1000; ++i)
      ops.push_back(CreateOp(ino, ino + i, "f" + std::to_string(i), false, ++s.ver));
    state.ResumeTiming();
    s.Commit(std::move(ops));
  }
  state.counters["creates/s"] =
      benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
// Wall time is what counts here, as the service's work and the waiting for it don't show in this
// thread's CPU time.
BENCHMARK(BM_CommitOf1000Creates)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatchOf10000Entries(benchmark::State& state) {
  Sender s;
  // Static because the library may call this function several times while it settles the iteration
  // count; the directory is built once and reused.
  static uint64_t dir = s.Directory(10000, "big");
  for (auto _ : state) {
    proto::WatchResp w;
    if (!s.c->Call(proto::kWatch, proto::WatchReq{{proto::WatchDir{dir, 0}}}, &w).ok()) std::abort();
    if (w.Dirs.at(0).Entries.size() != 10000) std::abort();
  }
}
BENCHMARK(BM_WatchOf10000Entries)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& Payload() {
  static std::string p = [] {
    std::string b(16 << 20, '\0');
    // The product is formed before the shift, and the cast keeps its bits 24 to 31: i = 1 gives
    // 0x9E.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 2654435761u >> 24);
    return b;
  }();
  return p;
}

void BM_ObjectPut16MiB(benchmark::State& state) {
  Sender s;
  uint32_t n = 0;
  for (auto _ : state) {
    // Each upload gets a fresh key, so no iteration overwrites an earlier object.
    if (!s.c->PutObject(proto::BlockKey(s.c->client, ++n), Payload()).ok()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(BM_ObjectPut16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ObjectGet16MiB(benchmark::State& state) {
  Sender s;
  std::string key = proto::BlockKey(s.c->client, 1);
  if (!s.c->PutObject(key, Payload()).ok()) std::abort();
  for (auto _ : state) {
    auto got = s.c->GetObject(key);
    if (!got.ok() || got->size() != Payload().size()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(BM_ObjectGet16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same download through libcurl (what the mount uses), which takes the body
// in large pieces: this measures the service rather than the test client.
void BM_ObjectGet16MiBCurl(benchmark::State& state) {
  Sender s;
  std::string key = proto::BlockKey(s.c->client, 2);
  if (!s.c->PutObject(key, Payload()).ok()) std::abort();
  CURL* h = curl_easy_init();
  std::string url = E().svc->url() + "/o/" + key;
  curl_slist* hdr = nullptr;
  hdr = curl_slist_append(hdr, ("Authorization: Bearer " + E().token).c_str());
  hdr = curl_slist_append(hdr, "X-Volume-Proto: 4");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 1L << 19);
  size_t got = 0;
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  // The plus turns the lambda into the plain function pointer that a variadic call needs.
  // Returning anything but the full size would make libcurl abort the transfer.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t a, size_t b, void* u) {
    *static_cast<size_t*>(u) += a * b;
    return a * b;
  });
  for (auto _ : state) {
    got = 0;
    // libcurl returns CURLE_OK for an HTTP error status too; the byte count catches an error body
    // of another length.
    if (curl_easy_perform(h) != CURLE_OK || got != Payload().size()) std::abort();
  }
  curl_slist_free_all(hdr);
  curl_easy_cleanup(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(BM_ObjectGet16MiBCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uploads through libcurl; each is synced to the disk before it is answered.
void BM_ObjectPut16MiBCurl(benchmark::State& state) {
  Sender s;
  CURL* h = curl_easy_init();
  curl_slist* hdr = nullptr;
  hdr = curl_slist_append(hdr, ("Authorization: Bearer " + E().token).c_str());
  hdr = curl_slist_append(hdr, "X-Volume-Proto: 4");
  // An empty Expect header keeps libcurl from asking for a 100-continue answer before it sends the
  // body.
  hdr = curl_slist_append(hdr, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  // libcurl keeps only this pointer, which works because Payload() is a static string. The size
  // must be set as well, since the bytes include zeros.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, Payload().data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Payload().size()));
  uint32_t n = 1000;
  for (auto _ : state) {
    std::string url = E().svc->url() + "/o/" + proto::BlockKey(s.c->client, ++n);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    long code = 0;
    if (curl_easy_perform(h) != CURLE_OK) std::abort();
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) std::abort();
  }
  curl_slist_free_all(hdr);
  curl_easy_cleanup(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(BM_ObjectPut16MiBCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 mounts hold a Poll; one commits; the time from the commit's start until
// the last poller has its answer.
void BM_64PollersSeeACommit(benchmark::State& state) {
  constexpr int kPollers = 64;
  Sender s;
  std::vector<std::unique_ptr<TestClient>> pollers;
  for (int i = 0; i < kPollers; ++i) pollers.push_back(E().Mount());
  proto::PollResp start;
  if (!pollers[0]->Call(proto::kPoll, proto::PollReq{}, &start).ok()) std::abort();
  proto::Pos pos = start.Pos;
  uint64_t ino = AllocN(*s.c, 100000);
  for (auto _ : state) {
    state.PauseTiming();
    std::atomic<int> waiting{0}, done{0};
    std::vector<std::thread> threads;
    for (auto& p : pollers) {
      threads.emplace_back([&, c = p.get()] {
        // Counted before the call, so it shows only that the thread is running, not that its poll
        // has arrived.
        waiting++;
        proto::PollResp r;
        if (!c->Call(proto::kPoll, proto::PollReq{pos}, &r).ok() || r.Changed.empty()) std::abort();
        done++;
      });
    }
    while (waiting < kPollers) std::this_thread::yield();
    // Give the polls time to reach the service and be held there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.ResumeTiming();
    uint64_t made = ino++;
    s.Commit({CreateOp(1, made, "p" + std::to_string(made), false, ++s.ver)});
    for (auto& t : threads) t.join();
    state.PauseTiming();
    proto::PollResp now;
    if (!pollers[0]->Call(proto::kPoll, proto::PollReq{}, &now).ok()) std::abort();
    // Moves past this round's commit; otherwise the next round's polls would be answered at once
    // with the old change. The threads read pos by reference, so it may change only after the
    // joins.
    pos = now.Pos;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_64PollersSeeACommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace vantrel::service
