/*
 * Makes seeded random changes to files while keeping a record of them, and later judges from that
 * record what a directory still holds. RunKillpoint has Next choose a step from a model of the
 * files, writes the step's B line, lets Do make the calls, writes D and then updates the model.
 * CheckKillpoint replays the record through the same Apply and compares the result with what Scan
 * reads. A B line without its D is the one step that may have happened wholly, partly or not at
 * all.
 */
#include "tools/killpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace vantrel::tools {
namespace {

// One step as the record has it: "B <kind> <a> <b> <off> <len> <seed> <fsync>".
struct Step {
  std::string kind;  // create, append, write, trunc, rename, remove, fsync
  // The "-" fills the field for steps with one name; an empty field would shift the later ones
  // when parse splits at spaces. Names hold no spaces for the same reason.
  std::string a, b = "-";
  int64_t off = 0, len = 0;
  uint64_t seed = 0;
  int fsync = 0;  // fsync before close

  std::string line() const {
    std::ostringstream s;
    s << "B " << kind << ' ' << a << ' ' << b << ' ' << off << ' ' << len << ' ' << seed << ' '
      << fsync << '\n';
    return s.str();
  }
  // A line cut short lacks its last field, a single digit, and is refused. That loses nothing,
  // because a step's calls start only after its whole line is written.
  static std::optional<Step> parse(const std::string& l) {
    std::istringstream s(l);
    std::string tag;
    Step st;
    if (!(s >> tag >> st.kind >> st.a >> st.b >> st.off >> st.len >> st.seed >> st.fsync) ||
        tag != "B")
      return std::nullopt;
    return st;
  }
};

// The bytes of a step: a stream from its seed.
std::string Bytes(uint64_t seed, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  uint64_t x = seed;
  for (int64_t i = 0; i < n; i += 8) {
    x += 0x9e3779b97f4a7c15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (int k = 0; k < 8 && i + k < n; ++k) out[static_cast<size_t>(i + k)] = static_cast<char>(z >> (8 * k));
  }
  return out;
}

using Files = std::map<std::string, std::string>;

// What a step does to the model.
void Apply(const Step& s, Files& m) {
  if (s.kind == "create") {
    m[s.a] = Bytes(s.seed, s.len);
  } else if (s.kind == "append") {
    m[s.a] += Bytes(s.seed, s.len);
  } else if (s.kind == "write") {
    std::string& f = m[s.a];
    std::string d = Bytes(s.seed, s.len);
    // Grows the file first when the write passes its end: 5 bytes with off 3 and len 4 become 7,
    // then bytes 3 to 6 are replaced. Next keeps off within the size, as replace throws beyond it.
    if (f.size() < static_cast<size_t>(s.off + s.len)) f.resize(static_cast<size_t>(s.off + s.len), '\0');
    f.replace(static_cast<size_t>(s.off), d.size(), d);
  } else if (s.kind == "trunc") {
    m[s.a].resize(static_cast<size_t>(s.len), '\0');
  } else if (s.kind == "rename") {
    // The bytes are taken out before the erase, and a file already at the new name is replaced, as
    // rename(2) does.
    std::string f = std::move(m[s.a]);
    m.erase(s.a);
    m[s.b] = std::move(f);
  } else if (s.kind == "remove") {
    m.erase(s.a);
  }
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Carries on after short writes and interrupts. Without at, off is ignored and the descriptor's
// own position counts; empty data makes no call and succeeds.
bool WriteAll(int fd, const std::string& d, int64_t off, bool at) {
  size_t done = 0;
  while (done < d.size()) {
    ssize_t n = at ? pwrite(fd, d.data() + done, d.size() - done, off + static_cast<int64_t>(done))
                   : write(fd, d.data() + done, d.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes the step's calls; the failure's text, or "".
std::string Do(const std::string& dir, const Step& s) {
  const std::string a = dir + "/" + s.a;
  auto content = [&](int flags, bool at) -> std::string {
    int fd = open(a.c_str(), flags, 0644);
    if (fd < 0) return Errno("open", a);
    std::string d = Bytes(s.seed, s.len);
    std::string err;
    if (!WriteAll(fd, d, s.off, at)) err = Errno("write", a);
    if (err.empty() && s.fsync && fsync(fd) != 0) err = Errno("fsync", a);
    // The file is closed even after an error, but the first error is the one reported.
    if (close(fd) != 0 && err.empty()) err = Errno("close", a);
    return err;
  };
  // O_EXCL makes a file left from an earlier run fail the step instead of mixing with the model.
  if (s.kind == "create") return content(O_WRONLY | O_CREAT | O_EXCL, false);
  if (s.kind == "append") return content(O_WRONLY | O_APPEND, false);
  if (s.kind == "write") return content(O_WRONLY, true);
  if (s.kind == "trunc") {
    // Through an open file: its close is what promises the change. A
    // truncate(2) by name promises nothing until a close or an fsync of the
    // file, like a write that was never closed.
    int fd = open(a.c_str(), O_WRONLY);
    if (fd < 0) return Errno("open", a);
    std::string err = ftruncate(fd, s.len) == 0 ? "" : Errno("ftruncate", a);
    if (err.empty() && s.fsync && fsync(fd) != 0) err = Errno("fsync", a);
    if (close(fd) != 0 && err.empty()) err = Errno("close", a);
    return err;
  }
  if (s.kind == "rename") {
    const std::string b = dir + "/" + s.b;
    return rename(a.c_str(), b.c_str()) == 0 ? "" : Errno("rename", a);
  }
  if (s.kind == "remove") return unlink(a.c_str()) == 0 ? "" : Errno("unlink", a);
  if (s.kind == "fsync") {
    int fd = open(a.c_str(), O_RDONLY);
    if (fd < 0) return Errno("open", a);
    std::string err = fsync(fd) == 0 ? "" : Errno("fsync", a);
    if (close(fd) != 0 && err.empty()) err = Errno("close", a);
    return err;
  }
  return "unknown step " + s.kind;
}

// The next step for the files as they are.
Step Next(std::mt19937_64& rng, const Files& m, int n, const KillpointOptions& o) {
  // The steps depend on the order of these draws: one added or moved changes what an existing seed
  // replays.
  auto pick = [&](uint64_t k) { return rng() % k; };
  // The step number makes the name new to the run, so a create meets no file of its own run.
  auto fresh = [&] { return std::string(pick(3) == 0 ? "sub/" : "") + "f" + std::to_string(n); };
  auto any = [&] {
    auto it = m.begin();
    std::advance(it, static_cast<long>(pick(m.size())));
    return it->first;
  };
  // From 0 up to and including the limit, with one draw in 40 allowed bigWrite; room keeps the
  // file within maxSize.
  auto length = [&](int64_t room) {
    int64_t most = pick(40) == 0 ? o.bigWrite : o.maxWrite;
    most = std::max<int64_t>(0, std::min(most, room));
    return most == 0 ? 0 : static_cast<int64_t>(pick(static_cast<uint64_t>(most) + 1));
  };
  Step s;
  s.seed = rng();
  s.fsync = pick(5) == 0;
  const uint64_t r = pick(100);
  // Below three files a create is forced, which also keeps any() from picking out of an empty map.
  if (m.size() < 3 || r < 20) {
    s.kind = "create";
    s.a = fresh();
    s.len = length(o.maxSize);
    return s;
  }
  s.a = any();
  const int64_t size = static_cast<int64_t>(m.at(s.a).size());
  if (r < 40) {
    s.kind = "append";
    s.len = length(o.maxSize - size);
  } else if (r < 62) {
    s.kind = "write";
    s.off = static_cast<int64_t>(pick(static_cast<uint64_t>(size) + 1));
    s.len = length(o.maxSize - s.off);
  } else if (r < 72) {
    s.kind = "trunc";
    s.len = static_cast<int64_t>(pick(static_cast<uint64_t>(std::min(o.maxSize, size + o.maxWrite)) + 1));
  } else if (r < 82) {
    s.kind = "rename";
    s.b = pick(3) == 0 ? any() : fresh();
    if (s.b == s.a) s.b = fresh();
  } else if (r < 90) {
    s.kind = "remove";
  } else {
    s.kind = "fsync";
  }
  return s;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  // An empty file still returns true with an empty string, so it is told apart from one that can't
  // be opened.
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

// The regular files of dir and dir/sub, by name relative to dir.
Files Scan(const std::string& dir) {
  Files got;
  for (const std::string& sub : {std::string(), std::string("sub/")}) {
    DIR* d = opendir((dir + "/" + sub).c_str());
    // A directory that can't be opened adds no files, so those expected in it show as missing.
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      const std::string path = dir + "/" + sub + name;
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string bytes;
      if (ReadFile(path, &bytes)) got[sub + name] = std::move(bytes);
    }
    closedir(d);
  }
  return got;
}

// A write under way when the mount died, seen in part: each byte the old or
// the new one, the size between the two.
bool Between(const std::optional<std::string>& before, const std::optional<std::string>& after,
             const std::string& got) {
  if (!before || !after) return false;
  const size_t lo = std::min(before->size(), after->size());
  const size_t hi = std::max(before->size(), after->size());
  if (got.size() < lo || got.size() > hi) return false;
  // With "abc" before and "aXYde" after, "aXc" passes, mixing new and old, while "aZc" fails at
  // its second byte.
  for (size_t i = 0; i < got.size(); ++i) {
    bool old = i < before->size() && (*before)[i] == got[i];
    bool now = i < after->size() && (*after)[i] == got[i];
    if (!old && !now) return false;
  }
  return true;
}

}  // namespace

int RunKillpoint(const KillpointOptions& o, std::ostream& err) {
  int rec = open(o.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (rec < 0) {
    err << Errno("open", o.record) << "\n";
    return 0;
  }
  // The directories come before any step: their loss shows as the files'.
  if ((::mkdir(o.dir.c_str(), 0755) != 0 && errno != EEXIST) ||
      (::mkdir((o.dir + "/sub").c_str(), 0755) != 0 && errno != EEXIST)) {
    err << Errno("mkdir", o.dir) << "\n";
    close(rec);
    return 0;
  }
  std::mt19937_64 rng(o.seed);
  Files m;
  int done = 0;
  for (int n = 0; n < o.steps; ++n) {
    Step s = Next(rng, m, n, o);
    // B goes out before the calls and D after them, so only the last step can be left open. A step
    // that fails, or whose D can't be written, stays open too and is not counted.
    if (!WriteAll(rec, s.line(), 0, false)) break;
    std::string failed = Do(o.dir, s);
    if (!failed.empty()) {
      err << "step " << n << ": " << failed << "\n";
      break;
    }
    if (!WriteAll(rec, "D\n", 0, false)) break;
    Apply(s, m);
    done += 1;
  }
  close(rec);
  return done;
}

KillpointCheck CheckKillpoint(const std::string& dir, const std::string& record) {
  KillpointCheck c;
  std::ifstream in(record);
  Files m;
  std::map<std::string, std::vector<std::string>> history;  // every version a name held
  std::optional<Step> open;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "D" && open) {
      Apply(*open, m);
      // Versions stay listed under a name after it is renamed away or removed, which lets older()
      // recognise a file that came back.
      for (const std::string& n : {open->a, open->b})
        if (m.count(n)) history[n].push_back(m[n]);
      open.reset();
    } else if (auto s = Step::parse(line)) {
      open = s;
    }
  }
  Files maybe = m;  // the step under way, done
  std::set<std::string> touched;
  if (open) {
    Apply(*open, maybe);
    touched = {open->a, open->b};
  }
  Files got = Scan(dir);
  c.files = static_cast<int>(m.size());

  auto at = [](const Files& f, const std::string& n) -> std::optional<std::string> {
    auto it = f.find(n);
    if (it == f.end()) return std::nullopt;
    return it->second;
  };
  auto older = [&](const std::string& n, const std::string& bytes) {
    for (const std::string& v : history[n])
      if (v == bytes) return true;
    return false;
  };
  std::set<std::string> names;
  for (const Files* f : {&m, &maybe, &got})
    for (const auto& [n, b] : *f) names.insert(n);
  for (const std::string& n : names) {
    std::optional<std::string> want = at(m, n), alt = at(maybe, n), have = at(got, n);
    if (have == want) continue;
    // A create under way may have made the file and written part of it.
    const std::optional<std::string> from =
        open && open->kind == "create" && n == open->a && !want ? std::optional<std::string>("")
                                                                 : want;
    // Only names of the open step get this leeway: the finished state or a partial one. For a
    // create, from is empty, so any beginning of the new bytes passes.
    if (touched.count(n) && (have == alt || (have && Between(from, alt, *have)))) continue;
    std::string what;
    if (!have) {
      what = "lost: " + n + " is missing";
      c.lost += 1;
    } else if (older(n, *have)) {
      what = "lost: " + n + " holds an earlier version of its bytes";
      c.lost += 1;
    } else if (!want) {
      what = "corrupt: " + n + " should not exist";
      c.corrupt += 1;
    } else {
      what = "corrupt: " + n + " holds " + std::to_string(have->size()) +
             " bytes that differ from the " + std::to_string(want->size()) + " written";
      c.corrupt += 1;
    }
    c.diffs.push_back(what);
  }
  return c;
}

}  // namespace vantrel::tools
