/*
 * Runs random operations on a set of files and keeps in memory the bytes each file must hold.
 * After each step the file just used is read back whole and compared with its model. When the
 * steps are done, the files are synced and closed, then compared again through the second
 * directory. The random choices come from one seeded generator. The first failure ends the run and
 * is returned with the number of steps taken.
 */
#include "tools/integrity.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace vantrel::tools {
namespace {

// Used to aim at page boundaries, and to align mapWrite's offsets, which mmap requires to be
// multiples of the page size.
constexpr int64_t kPage = 4096;
constexpr int64_t kMapMax = int64_t{256} << 10;

// splitmix64: small, fast and the same on every platform, so that a seed
// replays the same steps wherever it is run.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  // Each draw moves the state on, so adding, removing or reordering a draw anywhere changes the
  // steps that follow for a given seed.
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n); 0 when n ≤ 0.
  int64_t below(int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
  bool percent(int p) { return below(100) < p; }

 private:
  uint64_t s_;
};

// The model is changed only after the operation on the file has succeeded. fd is -1 while the file
// is closed.
struct Tracked {
  std::string name;
  std::string model;  // the bytes the file must hold
  int fd = -1;
};

std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xaf gives the digits a and f rather than a negative index.
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Where two byte strings part, described for a failure; empty when equal.
std::string Difference(const std::string& want, const std::string& got) {
  if (want == got) return "";
  std::ostringstream s;
  if (want.size() != got.size()) s << got.size() << " bytes where the model has " << want.size();
  size_t n = std::min(want.size(), got.size());
  size_t at = 0;
  while (at < n && want[at] == got[at]) ++at;
  // If the shorter string is a prefix of the longer, only the sizes are reported. For want "abcd"
  // and got "abXde" the text is "5 bytes where the model has 4; 1 bytes differ, the first at 2:
  // 586465 where the model has 6364".
  if (at < n) {
    size_t differ = 0;
    for (size_t i = at; i < n; ++i) differ += want[i] != got[i];
    if (want.size() != got.size()) s << "; ";
    s << differ << " bytes differ, the first at " << at << ": " << Hex(got.substr(at, 8))
      << " where the model has " << Hex(want.substr(at, 8));
  }
  return s.str();
}

class Run {
 public:
  explicit Run(const IntegrityOptions& o) : o_(o), rng_(o.seed) {}

  IntegrityResult go() {
    if (begin()) {
      while (step_ < o_.ops && failure_.empty()) {
        ++step_;
        int f = static_cast<int>(rng_.below(static_cast<int64_t>(files_.size())));
        if (!one(files_[static_cast<size_t>(f)])) break;
        // Called before the check, so that whatever the hook does to the file is compared in the
        // same step.
        if (o_.afterStep) o_.afterStep(step_, o_.dir);
        if (!check(files_[static_cast<size_t>(f)], o_.dir)) break;
      }
      if (failure_.empty()) finish();
    }
    // Covers runs that stopped early; reopen and finish set fd to -1 when they close, so no
    // descriptor is closed twice.
    for (auto& t : files_)
      if (t.fd >= 0) ::close(t.fd);
    // After a failure the files stay, even when keep is off.
    if (failure_.empty() && !o_.keep)
      for (auto& t : files_) ::unlink(path(o_.dir, t).c_str());
    return IntegrityResult{step_, failure_};
  }

 private:
  static std::string path(const std::string& dir, const Tracked& t) { return dir + "/" + t.name; }

  // Keeps the first failure only, and returns false so that callers can return its result
  // directly. Failures while the files are created or in the final check carry no step number.
  bool fail(const std::string& what) {
    if (failure_.empty()) {
      failure_ = step_ > 0 && step_ <= o_.ops && !finishing_ ? "step " + std::to_string(step_) + ": " + what
                                                             : what;
    }
    return false;
  }
  bool sysFail(const std::string& what) { return fail(what + ": " + std::strerror(errno)); }

  bool begin() {
    // With these limits at 1 or more, every range drawn later has at least one byte.
    if (o_.files < 1 || o_.maxSize < 1 || o_.maxWrite < 1) return fail("nothing to exercise");
    for (int i = 0; i < o_.files; ++i) {
      Tracked t;
      t.name = IntegrityFileName(o_.seed, i);
      // O_TRUNC empties files left by an earlier run with the same seed, to match the empty model.
      t.fd = ::open(path(o_.dir, t).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (t.fd < 0) return sysFail("create " + path(o_.dir, t));
      files_.push_back(std::move(t));
    }
    return true;
  }

  // Called before the operation, so that the trace also names a step that fails or never returns.
  void say(const Tracked& t, const std::string& what) {
    if (o_.trace) *o_.trace << "step " << step_ << ": " << what << " " << t.name << "\n";
  }

  std::string bytes(int64_t n) {
    std::string b(static_cast<size_t>(n), '\0');
    for (int64_t i = 0; i < n; i += 8) {
      uint64_t v = rng_.next();
      // The last draw may be used in part: 13 bytes take two draws, 8 bytes from the first and 5
      // from the second.
      std::memcpy(b.data() + i, &v, static_cast<size_t>(std::min<int64_t>(8, n - i)));
    }
    return b;
  }

  // Offsets that catch faults: inside the file, at its end, past it (a hole)
  // and on either side of a page boundary.
  int64_t offset(int64_t size) {
    int64_t off;
    switch (rng_.below(4)) {
      case 0: off = size; break;
      case 1: off = size + rng_.below(64 << 10); break;
      // For a size of 10000 the boundary is 0, 4096 or 8192, moved by -8 to +8 bytes.
      case 2: off = rng_.below(std::max<int64_t>(size, 1) / kPage + 1) * kPage + rng_.below(17) - 8; break;
      default: off = rng_.below(size + 1);
    }
    // A negative offset becomes 0, and the upper limit leaves room for at least one byte below
    // maxSize.
    return std::clamp<int64_t>(off, 0, o_.maxSize - 1);
  }

  bool one(Tracked& t) {
    const int64_t size = static_cast<int64_t>(t.model.size());
    // With fallocate off this draw is not made, so the same seed then gives other steps.
    if (o_.fallocate && rng_.percent(15)) return allocate(t, size);
    int64_t pick = rng_.below(100);
    if (pick < 35) return write(t, size);
    if (pick < 45) return truncate(t, size);
    if (pick < 65) return read(t, size);
    // An empty file cannot be mapped, so it gets a plain write instead.
    if (pick < 80) return o_.mmap && size > 0 ? mapWrite(t, size) : write(t, size);
    if (pick < 90) return sync(t);
    return reopen(t);
  }

  bool write(Tracked& t, int64_t size) {
    int64_t off = offset(size);
    // Keeps the file within maxSize: with maxSize 1000, maxWrite 64 and offset 990, the length is
    // 1 to 10.
    int64_t len = 1 + rng_.below(std::min(o_.maxWrite, o_.maxSize - off));
    std::string b = bytes(len);
    say(t, "write [" + std::to_string(off) + ", +" + std::to_string(len) + ") of");
    // pwrite may take fewer bytes than asked, so the rest is sent from where it stopped.
    for (int64_t done = 0; done < len;) {
      ssize_t n = ::pwrite(t.fd, b.data() + done, static_cast<size_t>(len - done), off + done);
      if (n < 0) return sysFail("write " + std::to_string(len) + " bytes at " + std::to_string(off) + " of " + t.name);
      done += n;
    }
    // A write past the end leaves a hole that reads as zeros: with size 100, writing 10 bytes at
    // 150 grows the model to 160, and bytes 100 to 149 are zero.
    if (off + len > size) t.model.resize(static_cast<size_t>(off + len), '\0');
    t.model.replace(static_cast<size_t>(off), static_cast<size_t>(len), b);
    return true;
  }

  // fallocate in one of the modes a file system may offer; past the size
  // only the modes without FALLOC_FL_KEEP_SIZE change the size.
  bool allocate(Tracked& t, int64_t size) {
    struct Mode {
      int bits;
      const char* name;
    };
    static constexpr Mode kModes[] = {
        {0, "allocate"},
        {FALLOC_FL_KEEP_SIZE, "allocate (size kept)"},
        {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, "punch a hole"},
        {FALLOC_FL_ZERO_RANGE, "zero"},
        {FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, "zero (size kept)"},
    };
    // The 5 must match the number of entries in kModes.
    const Mode& m = kModes[rng_.below(5)];
    int64_t off = offset(size);
    int64_t len = 1 + rng_.below(std::min(o_.maxWrite, o_.maxSize - off));
    say(t, std::string(m.name) + " [" + std::to_string(off) + ", +" + std::to_string(len) + ") of");
    if (::fallocate(t.fd, m.bits, off, len) != 0)
      return sysFail(std::string(m.name) + " [" + std::to_string(off) + ", +" + std::to_string(len) +
                     ") of " + t.name);
    const bool zeroes = m.bits & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE);
    // Only bytes inside the old size are cleared here; plain allocation leaves them as they are.
    // With size 100, punching [80, +50) clears 80 to 99 and the size stays 100, while zeroing
    // without the size kept also grows the file to 130.
    if (zeroes && off < size) {
      std::fill_n(t.model.begin() + off, std::min(off + len, size) - off, '\0');
    }
    if (!(m.bits & FALLOC_FL_KEEP_SIZE) && off + len > size) t.model.resize(static_cast<size_t>(off + len), '\0');
    return true;
  }

  bool truncate(Tracked& t, int64_t size) {
    int64_t to;
    // Shrinks or keeps the size, grows it, or lands on a page boundary. For size 10000 the
    // boundaries are 0, 4096, 8192 and 12288, the last one past the end, all capped at maxSize.
    switch (rng_.below(3)) {
      case 0: to = rng_.below(size + 1); break;
      case 1: to = std::min(o_.maxSize, size + rng_.below(o_.maxWrite) + 1); break;
      default: to = std::min(o_.maxSize, rng_.below(size / kPage + 2) * kPage);
    }
    say(t, "truncate to " + std::to_string(to));
    if (::ftruncate(t.fd, to) != 0) return sysFail("truncate " + t.name + " to " + std::to_string(to));
    // Bytes cut off are lost to the model too, so if the file grows again they must read as zeros,
    // not as their old contents.
    t.model.resize(static_cast<size_t>(to), '\0');
    return true;
  }

  bool read(Tracked& t, int64_t size) {
    int64_t off = rng_.below(size + kPage);
    int64_t len = 1 + rng_.below(o_.maxWrite);
    say(t, "read [" + std::to_string(off) + ", +" + std::to_string(len) + ") of");
    std::string got;
    if (!readRange(t.fd, off, len, got)) return sysFail("read " + t.name);
    // A read may start past the end and must then give nothing. The test also keeps substr from
    // throwing, and substr cuts a range that crosses the end just as the file does.
    std::string want = off < size ? t.model.substr(static_cast<size_t>(off), static_cast<size_t>(len)) : "";
    std::string d = Difference(want, got);
    if (!d.empty())
      return fail("read [" + std::to_string(off) + ", +" + std::to_string(len) + ") of " + t.name + ": " + d);
    return true;
  }

  // A write through a shared mapping of part of the file, inside its size
  // (a mapping past the end faults), sometimes synced with msync.
  bool mapWrite(Tracked& t, int64_t size) {
    // Picks a page that holds at least one byte: for size 4096 only page 0, since a mapping from
    // 4096 would be empty.
    int64_t start = rng_.below((size - 1) / kPage + 1) * kPage;
    int64_t mapLen = std::min(size - start, 1 + rng_.below(kMapMax));
    int64_t off = start + rng_.below(mapLen);
    // off lies inside the mapping, so at least one byte is left, and the write never passes the
    // mapping's end.
    int64_t len = 1 + rng_.below(std::min(start + mapLen - off, o_.maxWrite));
    bool msync = rng_.percent(50);
    std::string b = bytes(len);
    say(t, "mmap write [" + std::to_string(off) + ", +" + std::to_string(len) + ")" + (msync ? ", msync," : "") + " of");
    void* m = ::mmap(nullptr, static_cast<size_t>(mapLen), PROT_READ | PROT_WRITE, MAP_SHARED, t.fd, start);
    if (m == MAP_FAILED) return sysFail("mmap " + t.name);
    std::memcpy(static_cast<char*>(m) + (off - start), b.data(), static_cast<size_t>(len));
    int rc = msync ? ::msync(m, static_cast<size_t>(mapLen), MS_SYNC) : 0;
    // munmap may change errno, so msync's error is put back before sysFail reads it.
    int err = errno;
    ::munmap(m, static_cast<size_t>(mapLen));
    if (rc != 0) {
      errno = err;
      return sysFail("msync " + t.name);
    }
    t.model.replace(static_cast<size_t>(off), static_cast<size_t>(len), b);
    return true;
  }

  bool sync(Tracked& t) {
    bool data = rng_.percent(50);
    say(t, data ? "fdatasync" : "fsync");
    if ((data ? ::fdatasync(t.fd) : ::fsync(t.fd)) != 0) return sysFail("fsync " + t.name);
    return true;
  }

  // Closing flushes what the file holds unsent; reopening reads it back.
  bool reopen(Tracked& t) {
    say(t, "close and reopen");
    int rc = ::close(t.fd);
    // Cleared before the result is looked at, since Linux releases the descriptor even when close
    // reports an error.
    t.fd = -1;
    if (rc != 0) return sysFail("close " + t.name);
    // Without O_CREAT or O_TRUNC, so the file must still be there, with its contents.
    t.fd = ::open(path(o_.dir, t).c_str(), O_RDWR | O_CLOEXEC);
    if (t.fd < 0) return sysFail("open " + t.name);
    return true;
  }

  static bool readRange(int fd, int64_t off, int64_t len, std::string& out) {
    out.assign(static_cast<size_t>(len), '\0');
    int64_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(fd, out.data() + got, static_cast<size_t>(len - got), off + got);
      if (n < 0) return false;
      // End of file is not an error: out is cut to the bytes that were there, and the caller
      // judges the length.
      if (n == 0) break;
      got += n;
    }
    out.resize(static_cast<size_t>(got));
    return true;
  }

  // The file's size and every byte, read back and compared with the model.
  bool checkFd(const Tracked& t, int fd, const std::string& where) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return sysFail("stat " + where);
    // The size from fstat is compared apart from the contents, as the two could disagree.
    if (st.st_size != static_cast<off_t>(t.model.size()))
      return fail(where + " is " + std::to_string(st.st_size) + " bytes where the model has " +
                  std::to_string(t.model.size()));
    std::string got;
    // One byte more than the model, so that bytes past the size are seen.
    if (!readRange(fd, 0, static_cast<int64_t>(t.model.size()) + 1, got)) return sysFail("read " + where);
    std::string d = Difference(t.model, got);
    if (!d.empty()) return fail(where + ": " + d);
    return true;
  }

  bool check(const Tracked& t, const std::string& dir) { return checkFd(t, t.fd, path(dir, t)); }

  // Every file made durable and closed, then read again through the second
  // directory.
  void finish() {
    finishing_ = true;
    // All files are synced and closed before the first is read through the second directory.
    for (auto& t : files_) {
      if (::fsync(t.fd) != 0) {
        sysFail("the final fsync of " + t.name);
        return;
      }
      int rc = ::close(t.fd);
      t.fd = -1;
      if (rc != 0) {
        sysFail("close " + t.name);
        return;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + o_.settle;
    // Looks at least once, then again every 50 ms until the files match or settle has passed. A
    // look that fails after the deadline leaves its failure as the result.
    while (!lookThroughSecond() && std::chrono::steady_clock::now() < deadline) {
      // Needed before each new look, since fail keeps an earlier failure and a later match would
      // still be reported as one.
      failure_.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Every file read through the second directory and compared with the model.
  bool lookThroughSecond() {
    // With no second directory given, the files are reopened through the first.
    const std::string& second = o_.second.empty() ? o_.dir : o_.second;
    for (const auto& t : files_) {
      std::string p = path(second, t);
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return sysFail("after the final fsync, open " + p);
      bool ok = checkFd(t, fd, "after the final fsync, " + p);
      ::close(fd);
      if (!ok) return false;
    }
    return true;
  }

  // Held by reference, so the options must outlive the run.
  const IntegrityOptions& o_;
  Rng rng_;
  std::vector<Tracked> files_;
  int step_ = 0;
  bool finishing_ = false;
  std::string failure_;
};

}  // namespace

// The same seed and number give the same name, so two runs with one seed must not share a
// directory at the same time. Seed 7 and file 0 give integrity-7-0.
std::string IntegrityFileName(uint64_t seed, int n) {
  return "integrity-" + std::to_string(seed) + "-" + std::to_string(n);
}

IntegrityResult RunIntegrity(const IntegrityOptions& o) { return Run(o).go(); }

}  // namespace vantrel::tools
