// Enumeration in the front end: a whole directory read in batches of a
// 32 KiB packer, from the listing a first batch caches. The time per entry
// should not grow with the directory's size.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "extension/host/test_host.h"
#include "extension/listing.h"

namespace vantrel::extension {
namespace {

void BM_EnumerateInBatches(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto entries = std::make_shared<Listing>();
  for (size_t i = 0; i < n; i++) {
    ListEntry e;
    e.name = "file-" + std::to_string(i);
    e.attr.ino = i + 2;
    e.attr.mode = S_IFREG | 0644;
    entries->push_back(std::move(e));
  }
  const Rows rows(entries, 1, 0, true);
  for (auto _ : state) {
    fskit::FSDirectoryCookie cookie = 0;
    for (;;) {
      fskit::host::BufferPacker p(32 << 10);
      bool done = packRows(rows, cookie, p);
      if (!p.entries.empty()) cookie = p.entries.back().nextCookie;
      if (done) break;
    }
    benchmark::DoNotOptimize(cookie);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EnumerateInBatches)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::extension
