// The data-integrity exerciser: random writes, truncates, reads, mmap writes,
// fsyncs and reopenings of a few files through the kernel, checked against an
// in-memory model of their bytes.
//
// After every step the file it touched is read back whole (its size through
// fstat and every byte through read) and compared with the model; a read step
// compares its range too. At the end every file is fsynced, closed and read
// again through the second directory (the same drive mounted a second time;
// without one, the first directory again), which shows what another mount
// sees once the changes are durable. Another mount learns of them a little
// later: with a settle time, that last look is repeated until it passes or
// the time is up.
//
// A run is fixed by its options and its seed: the same seed and options make
// the same steps, so a failure is replayed with --seed. The files are named
// "integrity-<seed>-<n>" in the directory; they are removed after a run that
// passes, kept after one that fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace vantrel::tools {

struct IntegrityOptions {
  std::string dir;     // where the files are made and changed
  std::string second;  // where they are read at the end; empty: dir
  uint64_t seed = 0;
  int ops = 1000;      // steps of the run
  int files = 3;
  int64_t maxSize = int64_t{2} << 20;    // bytes a file grows to at most
  int64_t maxWrite = int64_t{128} << 10;  // bytes of one write at most
  bool mmap = true;    // take mmap writes among the steps
  // Take fallocate steps among them too (allocate, keep size, punch a hole,
  // zero a range); off by default, so that earlier seeds replay as they did.
  bool fallocate = false;
  bool keep = false;   // keep the files after a run that passes
  // How long the second directory may take to show what the final fsync
  // made durable; 0: it must show it at once.
  std::chrono::milliseconds settle{0};
  // Each step as it is made, for a trace; none: quiet.
  std::ostream* trace = nullptr;
  // Called after each step is made and before it is checked (step numbers
  // from 1): lets a test change a file behind the exerciser's back.
  std::function<void(int step, const std::string& dir)> afterStep;
};

struct IntegrityResult {
  int steps = 0;        // steps made
  std::string failure;  // empty when every check passed
  bool ok() const { return failure.empty(); }
};

// The name of file n of a run with this seed.
std::string IntegrityFileName(uint64_t seed, int n);

// Runs the exerciser. Never throws; a system call that fails is a failure
// with its step, what it did and the error's text.
IntegrityResult RunIntegrity(const IntegrityOptions& o);

}  // namespace vantrel::tools
