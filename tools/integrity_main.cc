// integrity: the data-integrity exerciser on the command line (see
// integrity.h). Prints its seed first; exits 0 when every check passed, 1
// with the failing step and the command that replays it, 2 on bad usage.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <iostream>
#include <optional>
#include <random>

#include "tools/integrity.h"

namespace {

// "4096", "64K", "3M", "1G".
bool ParseSize(const std::string& s, int64_t& out) {
  // The digits are read first, and used tells where they end, so the rest must be exactly one
  // known unit: "64KB" is refused. Text without a number, or one too large for long long, makes
  // stoll throw and ends as false.
  if (s.empty()) return false;
  size_t used = 0;
  long long n;
  try {
    n = std::stoll(s, &used);
  } catch (...) {
    return false;
  }
  std::string unit = s.substr(used);
  int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
  // The test for -1 must come first, since shifting by it is undefined. The limit is shifted down
  // instead of n up, so nothing overflows: "3M" holds 3 against 2^40 >> 20 = 1048576 and gives
  // 3145728. "1024G" is the largest size taken.
  if (shift < 0 || n < 1 || n > (int64_t{1} << 40) >> shift) return false;
  out = static_cast<int64_t>(n) << shift;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::tools::IntegrityOptions o;
  // Kept as typed, so that the help shows the units and the replay command repeats them.
  std::string maxSize = "2M", maxWrite = "128K";
  bool noMmap = false, trace = false, fallocate = false;
  int settleSeconds = 0;
  // Empty means that no --seed was given, which leaves 0 usable as a seed.
  std::optional<uint64_t> seed;
  CLI::App app{"integrity: random writes, truncates, reads, mmap writes and fsyncs on a few files, "
               "checked after every step against a model of their bytes, and again through a "
               "second directory (the same drive mounted again) after a final fsync"};
  app.add_option("dir", o.dir, "Where the files are made")->required()->check(CLI::ExistingDirectory);
  app.add_option("second", o.second, "Where they are read back at the end (default: dir)")
      ->check(CLI::ExistingDirectory);
  app.add_option("--seed", seed, "Replay the run of this seed (default: a random one)");
  app.add_option("--ops", o.ops, "Steps of the run")->capture_default_str()->check(CLI::Range(1, 100000000));
  app.add_option("--files", o.files, "Files changed")->capture_default_str()->check(CLI::Range(1, 64));
  app.add_option("--max-size", maxSize, "Largest file (units K, M, G)")->capture_default_str();
  app.add_option("--max-write", maxWrite, "Largest write (units K, M, G)")->capture_default_str();
  app.add_flag("--no-mmap", noMmap, "Make no mmap writes");
  app.add_flag("--fallocate", fallocate,
               "Take fallocate steps too: allocate, keep size, punch a hole, zero a range");
  app.add_option("--settle", settleSeconds,
                 "Seconds the second directory may take to show the final state (another mount "
                 "learns of changes a little later)")
      ->capture_default_str()
      ->check(CLI::Range(0, 3600));
  app.add_flag("--keep", o.keep, "Keep the files after a run that passes");
  app.add_flag("--trace", trace, "Print every step");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error; its own nonzero codes all become 2 here.
    return app.exit(e) == 0 ? 0 : 2;  // --help is no error
  }
  if (!ParseSize(maxSize, o.maxSize) || !ParseSize(maxWrite, o.maxWrite)) {
    std::cerr << "integrity: a size is a positive number with an optional unit K, M or G\n";
    return 2;
  }
  o.mmap = !noMmap;
  o.fallocate = fallocate;
  o.settle = std::chrono::seconds(settleSeconds);
  // A random_device call gives 32 bits. The product copies the first value into both halves, and
  // the xor, which binds looser, changes the low one: 2 and 3 give a high half of 2 and a low half
  // of 1.
  o.seed = seed ? *seed : std::random_device{}() * uint64_t{0x100000001} ^ std::random_device{}();
  if (trace) o.trace = &std::cout;
  // Flushed before the first step, so that a run that hangs or is killed can still be replayed.
  std::cout << "integrity: seed " << o.seed << std::endl;

  auto r = vantrel::tools::RunIntegrity(o);
  if (!r.ok()) {
    // Repeats the options that shape the run; --keep and --trace are left out because they change
    // no step.
    std::cout << "integrity: FAILED: " << r.failure << "\n"
              << "integrity: the files are kept; replay with: " << argv[0] << " --seed " << o.seed
              << " --ops " << o.ops << " --files " << o.files << " --max-size " << maxSize
              << " --max-write " << maxWrite << " --settle " << settleSeconds << (noMmap ? " --no-mmap" : "")
              << (fallocate ? " --fallocate" : "") << " " << o.dir
              << (o.second.empty() ? "" : " " + o.second) << std::endl;
    return 1;
  }
  std::cout << "integrity: " << r.steps << " steps on " << o.files << " files passed (seed " << o.seed
            << ")" << std::endl;
  return 0;
}
