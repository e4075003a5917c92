// The journal on the local disk: appends of typical operation records with
// and without the durability sync, the rewrite of a long queue, and reading a
// large journal back. Files go to a fresh directory below $TMPDIR (or /tmp),
// removed at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "volume/client/journal.h"

namespace vantrel::client {
namespace {

constexpr uint32_t kClient = 7;

// A scratch cache directory, made once for the whole run.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-journal-bench-XXXXXX");
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A fresh, empty cache directory below the scratch directory.
  std::shared_ptr<Dir> Fresh() {
    std::string p = path_ + "/c" + std::to_string(next_++);
    auto d = OpenOsDir(p, true);
    if (!d.ok()) std::abort();
    return std::shared_ptr<Dir>(std::move(*d));
  }

 private:
  std::string path_;
  int next_ = 0;
};

Scratch& TheScratch() {
  static Scratch s;
  return s;
}

JRec Header() { return HeaderRecord(kClient, 42, 1, 0, 4096, 0); }

// What the queue mostly holds: a create, a write of a keyed block with a small
// inline tail, and a rename, in turn.
JOp TypicalOp(uint64_t seq) {
  JOp j;
  j.Op.Ino = 1000 + seq;
  j.Op.Time = 1'700'000'000'000'000'000 + static_cast<int64_t>(seq);
  j.Op.New = (uint64_t{kClient} << 32) | static_cast<uint32_t>(seq);
  j.Op.Attr.Mode = 0100644;
  switch (seq % 3) {
    case 0:
      j.Op.Kind = proto::kOpCreate;
      j.Op.Dir = 1;
      j.Op.Name = "report-" + std::to_string(seq) + ".txt";
      break;
    case 1: {
      j.Op.Kind = proto::kOpWrite;
      j.Op.Attr.Size = (16 << 20) + 700;
      JBlock keyed;
      keyed.Key = "blk/7/" + std::to_string(seq);
      keyed.N = 16 << 20;
      keyed.Sum = 0x9e3779b9u;
      JBlock tail;
      tail.Idx = 1;
      tail.N = 700;
      tail.Data.assign(700, 'x');
      j.Blks = {keyed, tail};
      j.Objs = {{keyed.Key, 16 << 20}};
      break;
    }
    default:
      j.Op.Kind = proto::kOpRename;
      j.Op.Dir = 1;
      j.Op.Name = "report-" + std::to_string(seq) + ".txt";
      j.Op.Dir2 = 2;
      j.Op.Name2 = "final-" + std::to_string(seq) + ".txt";
      break;
  }
  return j;
}

void BM_Append(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  Journal j(TheScratch().Fresh(), "bench");
  if (!j.begin(Header(), {}).ok()) std::abort();
  uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    j.op(seq, TypicalOp(seq));
    if (sync && !j.sync()) std::abort();
    // Keep the file short, as the mount does, without timing the rewrite.
    if (j.length() > (64 << 20)) {
      state.PauseTiming();
      if (!j.begin(Header(), {}).ok()) std::abort();
      state.ResumeTiming();
    }
  }
  if (j.broken()) state.SkipWithError("the journal broke");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)->ArgName("sync")->Arg(0)->Arg(1)->UseRealTime();

void BM_Rewrite(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  std::vector<JRec> queue;
  queue.reserve(n);
  for (uint64_t s = 1; s <= n; ++s) queue.push_back(OpRecord(s, TypicalOp(s)));
  Journal j(TheScratch().Fresh(), "bench");
  for (auto _ : state) {
    if (!j.begin(Header(), queue).ok()) state.SkipWithError("the rewrite failed");
  }
  state.counters["bytes"] = static_cast<double>(j.length());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Rewrite)->ArgName("ops")->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Read(benchmark::State& state) {
  const int64_t target = state.range(0) << 20;
  std::shared_ptr<Dir> dir = TheScratch().Fresh();
  {
    Journal j(dir, "bench");
    if (!j.begin(Header(), {}).ok()) std::abort();
    for (uint64_t s = 1; j.length() < target; ++s) j.op(s, TypicalOp(s));
    if (!j.sync()) std::abort();
  }
  size_t ops = 0;
  for (auto _ : state) {
    JournalRead r = readJournal(*dir);
    if (!r.rec || !r.stop.clean()) state.SkipWithError("the journal did not read back");
    ops = r.rec ? r.rec->ops.size() : 0;
  }
  state.counters["ops"] = static_cast<double>(ops);
  state.SetBytesProcessed(state.iterations() * target);
}
BENCHMARK(BM_Read)->ArgName("MiB")->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel::client

BENCHMARK_MAIN();
