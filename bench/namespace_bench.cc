// Namespace figures: cached Lookup and GetAttr (one thread and many), the
// walk over a large tree with look-ahead on and off, and the memory a cached
// node costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "volume/client/table.h"

namespace vantrel::client {
namespace {

// Bytes the heap holds for n cached files of one directory: the node, its
// table entry, its name in the listing and its block map of one block.
void BM_NodeMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  proto::DirSnap snap;
  snap.Dir = kRootIno;
  snap.Changed = 1;
  snap.Attr.Mode = kTypeDir | 0755;
  for (int i = 0; i < n; ++i) {
    proto::Entry e;
    e.Name = "file-" + std::to_string(i) + ".dat";  // 14 to 19 bytes, like real names
    e.Ino = 100 + i;
    e.Ver = 1;
    e.Attr.Mode = kTypeFile | 0644;
    e.Attr.Size = 1000;
    e.Blocks.push_back(proto::Block{0, "blk/1/" + std::to_string(i), 0, 1000});
    snap.Entries.push_back(std::move(e));
  }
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
}
BENCHMARK(BM_NodeMemory)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::client
