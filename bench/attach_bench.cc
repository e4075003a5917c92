// The attachment's own ceiling: sequential reads through the kernel from a
// core that answers from memory, with the kernel's pages dropped (an item
// notice) before every pass, and a listing of 5,000 entries with their
// attributes. What the drive's mount reaches beyond this is the core's.
// Needs /dev/fuse.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "linux/fuse/attach.h"
#include "volume/client/testing/fake_core.h"

namespace vantrel::fuse {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFile = size_t{256} << 20;

struct Mounted {
  Mounted() {
    dir = fs::temp_directory_path() / ("vantrel-attach-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    file = core.AddFile(1, "big", std::string(kFile, 'x'));
    uint64_t many = core.AddDir(1, "many");
    for (int i = 0; i < 5000; i++) core.AddFile(many, "entry-" + std::to_string(i), "");
    AttachOptions o;
    o.mountpoint = dir.string();
    auto a = Attachment::Mount(&core, StatusSource{}, o);
    if (!a.ok()) {
      std::fprintf(stderr, "%s\n", a.status().message().c_str());
      std::exit(1);
    }
    att = std::move(*a);
    loop = std::thread([this] { (void)att->Run(); });
    struct stat st {};
    stat(dir.c_str(), &st);
  }
  ~Mounted() {
    att->Exit();
    loop.join();
    att.reset();
    fs::remove(dir);
  }
  client::testing::FakeCore core;
  uint64_t file = 0;
  fs::path dir;
  std::unique_ptr<Attachment> att;
  std::thread loop;
};

// Made on first use; unmounted when the process ends.
Mounted& Mount() {
  static Mounted m;
  return m;
}

void BM_SequentialRead(benchmark::State& state) {
  Mounted& m = Mount();
  const bool cold = state.range(0) != 0;
  std::string buf(1 << 20, '\0');
  const std::string path = (m.dir / "big").string();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      m.att->Notify(0, "", m.file);
      state.ResumeTiming();
    }
    int fd = open(path.c_str(), O_RDONLY);
    size_t total = 0;
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
    close(fd);
    if (total != kFile) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFile));
}
BENCHMARK(BM_SequentialRead)->Arg(1)->Arg(0)->ArgName("cold")->Unit(benchmark::kMillisecond)->UseRealTime();

// ls -l: the listing with attributes, and the two attribute requests per
// entry that ls makes.
void BM_ListWithAttributes(benchmark::State& state) {
  Mounted& m = Mount();
  const std::string dir = (m.dir / "many").string();
  for (auto _ : state) {
    int rc = std::system(("ls -l " + dir + " >/dev/null").c_str());
    if (rc != 0) state.SkipWithError("ls failed");
  }
}
BENCHMARK(BM_ListWithAttributes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel::fuse
