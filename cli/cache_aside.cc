// vantrel cache show ID, vantrel cache recover ID DIR: the journals a cache
// keeps set aside ("log/journal.unsent-*", which a mount could not send, and
// "log/journal.broken-*", moved aside when a write to the journal failed),
// what each holds, and the files' last bytes written out for the user.
//
// Nothing sends a journal set aside, and `cache clear` keeps a cache that
// has one: its changes may exist nowhere else. `show` lists the changes with
// the paths the journal itself gives (an item the journal did not create or
// rename is named by its inode number), their sizes and times; `recover`
// writes every file whose content the journal changed into DIR, from the
// journal's inline blocks and the blocks kept beside it or in the cache,
// then marks the journal recovered ("<journal>.recovered"), after which the
// cache can be cleared. Only the bytes this machine has are written: a file
// the journal changed only in part, or whose blocks are gone, is written as
// "<name>.partial" with zeros where the bytes are missing, and said so.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/paths.h"
#include "linux/fuse/caches.h"
#include "linux/fuse/mount_options.h"
#include "volume/client/cache.h"
#include "volume/client/journal.h"
#include "volume/proto/records.h"
#include "volume/util/crc32c.h"
#include "volume/util/disk.h"

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;
using client::JBlock;
using client::JOp;

constexpr uint64_t kBlock = uint64_t{1} << 24;
constexpr uint64_t kRootIno = 1;

std::string Human(uint64_t n) { return fuse::HumanBytes(static_cast<int64_t>(n)); }

std::string When(int64_t ns) {
  if (ns <= 0) return "-";
  time_t t = static_cast<time_t>(ns / 1'000'000'000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A name from the journal as one path component of a file written below
// DIR: a name that could leave DIR, or that a file system cannot hold, is
// not used.
bool SafeName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos && n.size() <= 255;
}

// What a journal says of one item, replayed in the journal's order.
struct Item {
  uint64_t parent = 0;  // 0: the journal does not say where it is
  std::string name;
  bool isDir = false;
  std::string target;    // a symbolic link's
  bool created = false;  // made by a change of this journal
  bool removed = false;  // removed by a later change of this journal
  bool content = false;  // its bytes were changed
  bool whole = false;    // every byte of it is the journal's (made here, or truncated to 0)
  uint64_t size = 0;
  int64_t mtime = 0;
  std::map<uint32_t, JBlock> blocks;  // by index: the last bytes written there
};

struct AsideJournal {
  std::string name;  // in log/: "journal.unsent-c3-b1-2"
  std::string why;
  std::optional<client::Recovered> rec;
  std::string damage;     // where reading stopped, when not at a clean end
  std::string recovered;  // the marker's text, when recovered already
  bool acked = false;     // a later journal acknowledges every change of it
  std::map<uint64_t, Item> items;
};

void Replay(AsideJournal& a) {
  if (!a.rec) return;
  auto& items = a.items;
  // The item each name of a directory holds now, as far as the journal says.
  std::map<std::pair<uint64_t, std::string>, uint64_t> names;
  auto named = [&](uint64_t dir, const std::string& name) -> Item* {
    auto at = names.find({dir, name});
    if (at == names.end()) return nullptr;
    auto it = items.find(at->second);
    names.erase(at);
    return it == items.end() || it->second.removed ? nullptr : &it->second;
  };
  for (const JOp& j : a.rec->ops) {
    if (j.Void) continue;
    const proto::Op& op = j.Op;
    switch (op.Kind) {
      case proto::kOpCreate: {
        if (Item* old = named(op.Dir, op.Name)) old->removed = true;
        names[{op.Dir, op.Name}] = op.Ino;
        Item& it = items[op.Ino];
        it = Item{};
        it.parent = op.Dir;
        it.name = op.Name;
        it.isDir = op.IsDir;
        it.target = op.Target;
        it.created = true;
        it.whole = true;
        it.size = op.Attr.Size;
        it.mtime = op.Attr.Mtime != 0 ? op.Attr.Mtime : op.Time;
        break;
      }
      case proto::kOpRemove:
        if (Item* it = named(op.Dir, op.Name)) it->removed = true;
        if (auto it = items.find(op.Ino); op.Ino != 0 && it != items.end())
          it->second.removed = true;
        break;
      case proto::kOpRename: {
        if (Item* old = named(op.Dir2, op.Name2)) old->removed = true;
        names.erase({op.Dir, op.Name});
        names[{op.Dir2, op.Name2}] = op.Ino;
        Item& it = items[op.Ino];
        it.parent = op.Dir2;
        it.name = op.Name2;
        it.isDir = op.IsDir;
        it.removed = false;
        break;
      }
      default: {  // attributes or content
        if (op.IsDir) break;
        Item& it = items[op.Ino];
        if (op.Trunc) {
          std::erase_if(it.blocks, [&](const auto& b) { return b.first >= op.TruncFrom; });
          if (op.TruncFrom == 0) it.whole = true;
        }
        for (const JBlock& b : j.Blks) it.blocks[b.Idx] = b;
        if (op.Trunc || !j.Blks.empty()) it.content = true;
        it.size = op.Attr.Size;
        if (op.Attr.Mtime != 0) it.mtime = op.Attr.Mtime;
        break;
      }
    }
  }
}

std::string PathOf(const AsideJournal& a, uint64_t ino) {
  std::vector<std::string> parts;
  std::set<uint64_t> seen;
  for (uint64_t at = ino; at != kRootIno;) {
    auto it = a.items.find(at);
    if (it == a.items.end() || it->second.parent == 0 || !seen.insert(at).second) {
      parts.push_back("inode-" + std::to_string(at));
      break;
    }
    parts.push_back(SafeName(it->second.name) ? it->second.name : "inode-" + std::to_string(at));
    at = it->second.parent;
  }
  std::string p;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) p += "/" + *it;
  return p;
}

// A name as a line of the listing shows it: control characters escaped, so
// that a name cannot make lines of its own.
std::string Shown(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Describe(const AsideJournal& a, const proto::Op& op) {
  auto entry = [&](uint64_t dir, const std::string& name) {
    std::string d = dir == kRootIno ? "" : Shown(PathOf(a, dir));
    return d + "/" + Shown(name);
  };
  switch (op.Kind) {
    case proto::kOpCreate:
      return std::string(op.IsDir             ? "mkdir  "
                         : !op.Target.empty() ? "link   "
                                              : "create ") +
             entry(op.Dir, op.Name);
    case proto::kOpRemove:
      return "remove " + entry(op.Dir, op.Name);
    case proto::kOpRename:
      return "rename " + entry(op.Dir, op.Name) + " to " + entry(op.Dir2, op.Name2);
    case proto::kOpSetAttr:
      return "attrs  " + Shown(PathOf(a, op.Ino));
    default:
      return "write  " + Shown(PathOf(a, op.Ino));
  }
}

Result<std::string> ReadAll(Dir& d, const std::string& path) {
  ASSIGN_OR_RETURN(auto f, d.Open(path, OpenMode::kRead));
  ASSIGN_OR_RETURN(uint64_t n, f->Size());
  Result<std::string> bytes = f->ReadAt(0, static_cast<size_t>(n));
  (void)f->Close();
  return bytes;
}

// A keyed block's bytes from what this machine keeps of it: the copy set
// aside beside the journal (a cache file, or ".mem" with the bytes alone),
// or the cache's own file. Each is checked against the sum the journal has.
std::optional<std::string> KeyedBlock(Dir& cache, const AsideJournal& a, const JBlock& b) {
  std::optional<std::string> name = client::CacheName(b.Key);
  if (!name) return std::nullopt;
  auto good = [&](const std::string& bytes) {
    return bytes.size() == static_cast<size_t>(b.N) && Crc32c(bytes) == b.Sum;
  };
  const std::string beside = "log/" + a.name + ".blocks/" + *name;
  if (auto mem = ReadAll(cache, beside + ".mem"); mem.ok() && good(*mem)) return *mem;
  std::vector<std::string> files = {beside};
  if (a.rec) files.push_back("objects/" + client::CacheSubdir(a.rec->drive) + "/" + *name);
  for (const std::string& f : files) {
    Result<std::string> file = ReadAll(cache, f);
    if (!file.ok() || file->size() < 4) continue;
    std::string bytes = file->substr(0, file->size() - 4);
    const auto* t = reinterpret_cast<const unsigned char*>(file->data() + bytes.size());
    uint32_t trailer = t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t{t[3]} << 24);
    if (trailer == Crc32c(bytes, Crc32c(b.Key)) && good(bytes)) return bytes;
  }
  return std::nullopt;
}

std::vector<AsideJournal> ReadAside(const std::string& cacheDir) {
  std::vector<AsideJournal> out;
  auto d = OpenOsDir(cacheDir, /*create=*/false);
  if (!d.ok()) return out;
  Result<std::vector<std::string>> names = (*d)->List("log");
  if (!names.ok()) return out;
  std::sort(names->begin(), names->end());
  std::optional<client::Recovered> current = client::readJournal(**d).rec;
  for (const std::string& n : *names) {
    if (!fuse::IsSetAsideJournal(n)) continue;
    AsideJournal a;
    a.name = n;
    a.why = n.rfind("journal.unsent-", 0) == 0
                ? "set aside at the start of a mount, which could not send it"
                : "moved aside when a write to it failed (a full disk?)";
    if (auto f = (*d)->Open("log/" + n, OpenMode::kRead); f.ok()) {
      client::JournalRead read = client::readJournalFrom(**f);
      (void)(*f)->Close();
      a.rec = std::move(read.rec);
      if (!read.stop.clean()) a.damage = read.stop.text();
    } else {
      a.damage = f.status().message();
    }
    if (auto m = ReadAll(**d, "log/" + n + fuse::kRecoveredSuffix); m.ok()) {
      a.recovered = *m;
      while (!a.recovered.empty() && a.recovered.back() == '\n') a.recovered.pop_back();
    }
    // A journal moved aside after a failed write is followed by one written
    // afresh from the whole queue, under the same mount number: once that
    // one acknowledges every change of this one, they reached the service.
    if (a.rec && current && current->client == a.rec->client &&
        current->flushed >= a.rec->flushed + a.rec->ops.size()) {
      a.acked = true;
    }
    Replay(a);
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::string> CacheDirOf(const std::string& id) {
  RETURN_IF_ERROR(fuse::CheckId(id));
  ASSIGN_OR_RETURN(std::string root, fuse::CacheRoot(Env()));
  std::string dir = root + "/mounts/" + id;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    return Status::Error("there is no cache " + id + " in " + root + "/mounts");
  }
  return dir;
}

int Show(const std::string& id) {
  auto dir = CacheDirOf(id);
  if (!dir.ok()) return Fail("cache show: " + dir.status().message());
  std::vector<AsideJournal> all = ReadAside(*dir);
  if (all.empty()) {
    std::printf("The cache %s keeps no journal set aside.\n", id.c_str());
    return 0;
  }
  for (const AsideJournal& a : all) {
    std::printf("%s/log/%s: %s\n", dir->c_str(), a.name.c_str(), a.why.c_str());
    if (!a.rec) {
      std::printf("  no journal can be read from it: %s\n", a.damage.c_str());
      continue;
    }
    std::printf("  mount number %u of drive %lld; %zu %s the service had not acknowledged%s\n",
                a.rec->client, static_cast<long long>(a.rec->drive), a.rec->ops.size(),
                a.rec->ops.size() == 1 ? "change" : "changes",
                a.acked ? ", acknowledged since by the journal that followed it" : "");
    if (!a.damage.empty()) std::printf("  reading stopped early: %s\n", a.damage.c_str());
    if (!a.recovered.empty()) std::printf("  %s\n", a.recovered.c_str());
    for (const JOp& j : a.rec->ops) {
      const proto::Op& op = j.Op;
      int64_t t = op.Time != 0 ? op.Time : op.Attr.Mtime;
      std::string what = Describe(a, op);
      if (op.Kind == proto::kOpWrite || op.Kind == proto::kOpSetAttr) {
        uint64_t bytes = 0;
        for (const JBlock& b : j.Blks) bytes += static_cast<uint64_t>(b.N);
        what += fmt::format("  size {}", Human(op.Attr.Size));
        if (!j.Blks.empty()) what += fmt::format(", {} written", Human(bytes));
      }
      if (j.Void) what += "  (cancelled)";
      std::printf("  %s  %s\n", When(t).c_str(), what.c_str());
    }
  }
  std::printf(
      "`%s cache recover %s DIR` writes the files of %s into DIR; the cache can be "
      "cleared after that.\n",
      CommandName().c_str(), id.c_str(), all.size() == 1 ? "it" : "them");
  return 0;
}

// What WriteFile wrote of one file, below DIR.
struct Written {
  std::string path;
  bool partial = false;
  std::vector<uint32_t> missing;  // block indexes whose bytes this machine does not have
};

Status WriteFile(Dir& cache, const AsideJournal& a, const Item& it, Dir& out,
                 const std::string& path, Written* w) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    RETURN_IF_ERROR(out.MakeDirs(path.substr(1, slash - 1)));
  ASSIGN_OR_RETURN(auto f, out.Open(path.substr(1), OpenMode::kTruncate));
  // One block in memory at a time: a file may be far larger than memory.
  const uint64_t count = (it.size + kBlock - 1) / kBlock;
  for (const auto& [idx, blk] : it.blocks) {
    const uint64_t off = uint64_t{idx} * kBlock;
    if (idx >= count) break;
    std::optional<std::string> bytes;
    if (blk.Key.empty()) {
      bytes.emplace(blk.Data.begin(), blk.Data.end());
    } else {
      bytes = KeyedBlock(cache, a, blk);
    }
    if (!bytes) {
      w->missing.push_back(idx);
      continue;
    }
    std::string_view part(*bytes);
    part = part.substr(0, static_cast<size_t>(std::min<uint64_t>(part.size(), it.size - off)));
    RETURN_IF_ERROR(f->WriteAt(off, part));
  }
  // Blocks the journal did not write are the file's as the service has it,
  // not here; in a file the journal made whole they are holes (zeros).
  if (!it.whole) {
    for (uint64_t i = 0; i < count; i++) {
      if (!it.blocks.count(static_cast<uint32_t>(i)))
        w->missing.push_back(static_cast<uint32_t>(i));
    }
    std::sort(w->missing.begin(), w->missing.end());
  }
  RETURN_IF_ERROR(f->Truncate(it.size));
  RETURN_IF_ERROR(f->Sync());
  RETURN_IF_ERROR(f->Close());
  w->partial = !w->missing.empty();
  w->path = path;
  if (w->partial) {
    w->path += ".partial";
    RETURN_IF_ERROR(out.Rename(path.substr(1), w->path.substr(1)));
  }
  return Status();
}

int Recover(const std::string& id, const std::string& target) {
  auto dir = CacheDirOf(id);
  if (!dir.ok()) return Fail("cache recover: " + dir.status().message());
  std::vector<AsideJournal> all = ReadAside(*dir);
  if (all.empty()) {
    std::printf("The cache %s keeps no journal set aside: nothing to recover.\n", id.c_str());
    return 0;
  }
  const std::string outDir = AbsolutePath(target);
  std::error_code ec;
  if (fs::exists(outDir, ec) && !fs::is_empty(outDir, ec)) {
    return Fail("cache recover: " + outDir +
                " is not empty; name a new or empty directory, so that nothing in it is "
                "overwritten");
  }
  auto out = OpenOsDir(outDir, /*create=*/true);
  if (!out.ok()) return Fail("cache recover: " + outDir + ": " + out.status().message());
  auto cache = OpenOsDir(*dir, /*create=*/false);
  if (!cache.ok()) return Fail("cache recover: " + cache.status().message());
  int rc = 0;
  for (AsideJournal& a : all) {
    // Each journal's files lie apart, under its own tag: two journals may
    // both have changed one file.
    const std::string tag = a.name.substr(a.name.find('.') + 1);
    int files = 0, partial = 0;
    bool failed = !a.rec;
    if (!a.rec) {
      std::printf("%s: no journal can be read from it (%s); nothing written\n", a.name.c_str(),
                  a.damage.c_str());
    }
    for (const auto& [ino, it] : a.items) {
      if (it.removed || it.isDir || !it.target.empty() || (!it.content && !it.created)) continue;
      Written w;
      const std::string path = "/" + tag + PathOf(a, ino);
      if (Status st = WriteFile(**cache, a, it, **out, path, &w); !st.ok()) {
        rc = Fail("cache recover: " + outDir + path + ": " + st.message());
        failed = true;
        continue;
      }
      files++;
      std::string note;
      if (w.partial) {
        partial++;
        std::string ranges;
        for (uint32_t i : w.missing) {
          uint64_t from = uint64_t{i} * kBlock, to = std::min(it.size, from + kBlock) - 1;
          ranges += fmt::format("{}{}-{}", ranges.empty() ? "" : ", ", from, to);
        }
        note = " (not on this machine, written as zeros: bytes " + ranges + ")";
      }
      std::printf("  %s%s  %s%s\n", outDir.c_str(), w.path.c_str(), Human(it.size).c_str(),
                  note.c_str());
    }
    if (failed) continue;
    std::printf("%s: %d %s written into %s/%s%s\n", a.name.c_str(), files,
                files == 1 ? "file" : "files", outDir.c_str(), tag.c_str(),
                partial > 0 ? fmt::format(", {} of them partial", partial).c_str() : "");
    std::string marker = "recovered into " + outDir + "/" + tag + " at " + When(NowNs()) + "\n";
    if (Status st =
            fuse::WriteFileAtomically(*dir + "/log", a.name + fuse::kRecoveredSuffix, marker);
        !st.ok()) {
      rc = Fail("cache recover: " + st.message());
    }
  }
  if (rc == 0) {
    std::printf("`%s cache clear %s` now removes the cache with its journals set aside.\n",
                CommandName().c_str(), id.c_str());
  }
  return rc;
}

void SetUpShow(CLI::App* cmd) {
  auto id = std::make_shared<std::string>();
  cmd->add_option("ID", *id, "The cache (its --id)")->required();
  OnRun(cmd, [id] { return Show(*id); });
}

void SetUpRecover(CLI::App* cmd) {
  auto id = std::make_shared<std::string>();
  auto dir = std::make_shared<std::string>();
  cmd->add_option("ID", *id, "The cache (its --id)")->required();
  cmd->add_option("DIR", *dir, "A new or empty directory to write the files into")->required();
  OnRun(cmd, [id, dir] { return Recover(*id, *dir); });
}

const Command kCacheShow("cache show",
                         "List what the journals a cache keeps set aside hold: paths, sizes, times",
                         SetUpShow);
const Command kCacheRecover(
    "cache recover",
    "Write the files of a cache's journals set aside into a directory; the cache can be cleared "
    "after that",
    SetUpRecover);

}  // namespace
}  // namespace vantrel::cli
