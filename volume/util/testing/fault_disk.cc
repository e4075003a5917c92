/*
 * An in-memory disk that keeps two versions of each file's content and each directory's entries,
 * the one the running process sees and the one a crash would leave. Dir and File handles point at
 * nodes of one tree, and their operations take the mutex of the State they share. An operation
 * that alters the disk through a handle first passes State::Change, which counts it and may refuse
 * it; reads do not, so they still work after a power cut. Writes touch the live side, syncs copy
 * live to durable, and Crash rebuilds the tree from the durable side and outdates earlier handles.
 */
#include "volume/util/testing/fault_disk.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace vantrel::testing {

// One file or directory. Open handles share it with the entries naming it.
struct FaultDisk::Node {
  bool dir = false;
  std::string live, durable;  // a file's content now, and as of its last sync
  // A directory's entries now, and as of its last sync.
  std::map<std::string, std::shared_ptr<Node>> entries, durableEntries;
};

// Owned jointly by the FaultDisk and its handles, so a handle keeps working after the FaultDisk
// object itself is gone.
struct FaultDisk::State {
  mutable std::mutex mu;  // guards everything below; a leaf lock
  std::shared_ptr<Node> root = std::make_shared<Node>();
  uint64_t gen = 0;  // raised by Crash: older handles are dead
  uint64_t changes = 0;
  std::optional<uint64_t> powerLeft;  // changes allowed before the power cut
  struct Pending {
    int nth = 0;    // calls until the first failure; 0: no fault armed
    int err = EIO;
    int times = 0;  // failures left once nth has counted down
  };
  // Indexed by the Fault value, so each kind of change counts down on its own.
  Pending faults[5];
  // A set figure: writes do not lower it, only SetFreeBytes changes it.
  uint64_t freeBytes = uint64_t{1} << 40;
  uint64_t totalBytes = 0;  // 0: the size is not known

  // Accounts one change of kind f. Fails when the power is cut or a fault of
  // that kind is due; *partial tells a failing write to leave half its bytes.
  Status Change(Fault f, const std::string& what, bool* partial = nullptr) {
    if (powerLeft) {
      // Once the power is cut, a refused change is not counted, advances no armed fault and leaves
      // no partial bytes.
      if (*powerLeft == 0) return Status::Error(what + ": " + std::strerror(EIO), EIO);
      --*powerLeft;
    }
    // Counted before the fault check, so a change that an armed fault fails still counts here and
    // has used up one of powerLeft.
    ++changes;
    Pending& p = faults[static_cast<int>(f)];
    // Armed with nth 2 and times 2, the first call lowers nth to 1 and passes. The second lowers
    // it to 0 and fails; times drops to 1 and nth goes back to 1, so the third fails as well. Both
    // are then 0 and the fault is spent.
    if (p.times > 0 && p.nth > 0 && --p.nth == 0) {
      if (--p.times > 0) p.nth = 1;
      if (partial) *partial = true;
      return Status::Error(what + ": " + std::strerror(p.err), p.err);
    }
    return Status();
  }
};

namespace {

using Node = FaultDisk::Node;
using State = FaultDisk::State;
using Fault = FaultDisk::Fault;

// Never returns an empty vector, so callers may use parts.back(). For "a/b" start goes 0, 2, 4 and
// the result is "a", "b"; empty components are kept, which is why handle operations check
// ValidRelPath first.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Carries the ErrFileNotFound identity, which RemoveAll and Stat test to treat a missing parent as
// no error.
Status NotFound(const std::string& what) {
  return Status::Of(ErrFileNotFound, what + ": " + std::strerror(ENOENT));
}

Status BadPath(std::string_view path) {
  return Status::Error("a file name that is not below the directory: " + std::string(path),
                       EINVAL);
}

// The directory holding the last component of parts, walking from d.
Result<std::shared_ptr<Node>> Parent(std::shared_ptr<Node> d, const std::vector<std::string>& parts,
                                     const std::string& path) {
  // The last component is neither looked up nor required to exist, so callers can create it. A
  // path of one component yields d itself.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = d->entries.find(parts[i]);
    if (it == d->entries.end()) return NotFound("open " + path);
    if (!it->second->dir) return Status::Error("open " + path + ": not a directory", ENOTDIR);
    d = it->second;
  }
  return d;
}

// Builds fresh nodes instead of resetting the old ones, so handles from before the crash share
// nothing with the new tree.
std::shared_ptr<Node> DurableCopy(const Node& n, size_t keep) {
  auto c = std::make_shared<Node>();
  c->dir = n.dir;
  if (!n.dir) {
    c->live = n.durable;
    // An unsynced tail survives only if the synced bytes are still an unchanged prefix. With "abc"
    // durable, "abcdef" live and keep 2 the file comes back as "abcde"; had "abc" been
    // overwritten, it would come back as plain "abc".
    bool appended = n.live.size() > n.durable.size() &&
                    n.live.compare(0, n.durable.size(), n.durable) == 0;
    if (appended && keep > 0)
      c->live.append(n.live, n.durable.size(), std::min(keep, n.live.size() - n.durable.size()));
    c->durable = c->live;
    return c;
  }
  // Follows durable names only: a file whose content was synced is still lost if its name never
  // became durable in its directory.
  for (const auto& [name, child] : n.durableEntries) {
    auto cc = DurableCopy(*child, keep);
    // The same new child goes into both maps, so the restarted disk begins with its live and
    // durable views equal.
    c->entries[name] = cc;
    c->durableEntries[name] = cc;
  }
  return c;
}

class FaultFile : public File {
 public:
  // The caller must hold st->mu, because gen is read here without locking.
  FaultFile(std::shared_ptr<State> st, std::shared_ptr<Node> node, std::string name, OpenMode mode)
      : st_(std::move(st)), node_(std::move(node)), name_(std::move(name)), mode_(mode) {
    gen_ = st_->gen;
  }

  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Usable(true));
    // Append mode looks up the end at each write, under the lock, so several appending handles do
    // not overwrite one another.
    uint64_t at = mode_ == OpenMode::kAppend ? node_->live.size() : off_;
    Status s = Put(at, data);
    // A failed write leaves off_ alone even if half its bytes landed, so the next Write starts
    // over them. In append mode the next write goes after them.
    if (mode_ != OpenMode::kAppend && s.ok()) off_ += data.size();
    return s;
  }

  Status WriteAt(uint64_t off, std::string_view data) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Usable(true));
    return Put(off, data);
  }

  // Takes no lock itself: ReadInto does, and the mutex is not recursive. The buffer of n bytes is
  // then cut to what was read.
  Result<std::string> ReadAt(uint64_t off, size_t n) override {
    std::string out(n, '\0');
    auto got = ReadInto(off, out.data(), n);
    if (!got.ok()) return got.status();
    out.resize(*got);
    return out;
  }

  Result<size_t> ReadInto(uint64_t off, char* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Usable(false));
    const std::string& c = node_->live;
    // Reading at or past the end gives 0 bytes, not an error. With 10 bytes of content, offset 8
    // and n 5, the read returns 2.
    if (off >= c.size()) return size_t{0};
    size_t k = std::min<uint64_t>(n, c.size() - off);
    std::memcpy(buf, c.data() + off, k);
    return k;
  }

  Result<uint64_t> Size() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Usable(false));
    return uint64_t{node_->live.size()};
  }

  Status Truncate(uint64_t n) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Usable(true));
    RETURN_IF_ERROR(st_->Change(Fault::kWrite, "truncate " + name_));
    // Growing fills with zero bytes. The durable content keeps its old length until Sync.
    node_->live.resize(n);
    return Status();
  }

  Status Sync() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Usable(false));
    RETURN_IF_ERROR(st_->Change(Fault::kSync, "sync " + name_));
    // Covers the content only; the file's name becomes durable through its directory. A handle
    // opened for reading may sync too, and a failed sync leaves the durable content as it was.
    node_->durable = node_->live;
    return Status();
  }

  Status Close() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    // Succeeds on a handle that is already closed or outdated, and syncs nothing.
    closed_ = true;
    return Status();
  }

 private:
  Status Usable(bool writing) const {
    // The generation check is what kills a handle at a crash: its node still exists, but no longer
    // belongs to the disk's tree.
    if (closed_ || gen_ != st_->gen) return Status::Error(name_ + ": the file is closed", EBADF);
    if (writing && mode_ == OpenMode::kRead)
      return Status::Error("write " + name_ + ": opened for reading", EBADF);
    return Status();
  }

  Status Put(uint64_t at, std::string_view data) {
    bool partial = false;
    Status s = st_->Change(Fault::kWrite, "write " + name_, &partial);
    // A refusal without partial, as after a power cut, writes nothing. An injected fault goes on
    // to store the first half, 3 bytes of 7, and still returns the error.
    if (!s.ok() && !partial) return s;
    std::string_view part = s.ok() ? data : data.substr(0, data.size() / 2);
    std::string& c = node_->live;
    // A write starting beyond the end fills the gap with zero bytes.
    if (c.size() < at + part.size()) c.resize(at + part.size(), '\0');
    c.replace(at, part.size(), part);
    return s;
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<Node> node_;
  std::string name_;
  OpenMode mode_;
  uint64_t gen_;
  uint64_t off_ = 0;
  bool closed_ = false;
};

class FaultDir : public Dir {
 public:
  FaultDir(std::shared_ptr<State> st, std::shared_ptr<Node> node, std::string name)
      : st_(std::move(st)), node_(std::move(node)), name_(std::move(name)) {
    gen_ = st_->gen;
  }

  Result<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Split(path);
    std::string full = Full(path);
    ASSIGN_OR_RETURN(auto parent, Parent(node_, parts, full));
    auto it = parent->entries.find(parts.back());
    std::shared_ptr<Node> f;
    if (it != parent->entries.end()) {
      f = it->second;
      // A handle holds the node, not the path, so it keeps reaching the same file after a rename
      // or removal.
      if (f->dir) return Status::Error("open " + full + ": not a regular file");
      if (mode == OpenMode::kExclusive)
        return Status::Of(ErrFileExists, "open " + full + ": " + std::strerror(EEXIST));
      if (mode == OpenMode::kTruncate) {
        // Asked before clearing, so a refused truncation leaves the old content in place.
        RETURN_IF_ERROR(st_->Change(Fault::kWrite, "truncate " + full));
        f->live.clear();
      }
    } else {
      if (mode == OpenMode::kRead || mode == OpenMode::kReadWrite) return NotFound("open " + full);
      RETURN_IF_ERROR(st_->Change(Fault::kCreate, "open " + full));
      f = std::make_shared<Node>();
      // Only the live entries get the new name: until the directory is synced, a crash loses the
      // file whatever was synced through its handle.
      parent->entries[parts.back()] = f;
    }
    return std::unique_ptr<File>(new FaultFile(st_, f, full, mode));
  }

  Status MakeDirs(std::string_view path) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    return Make(path).status();
  }

  Result<std::unique_ptr<Dir>> Sub(std::string_view path, bool create) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    std::shared_ptr<Node> d;
    if (create) {
      // ASSIGN_OR_RETURN expands to several statements, so the braces around it are required.
      ASSIGN_OR_RETURN(d, Make(path));
    } else {
      if (!ValidRelPath(path)) return BadPath(path);
      auto parts = Split(path);
      ASSIGN_OR_RETURN(auto parent, Parent(node_, parts, Full(path)));
      auto it = parent->entries.find(parts.back());
      if (it == parent->entries.end()) return NotFound("open " + Full(path));
      if (!it->second->dir) return Status::Error("open " + Full(path) + ": not a directory", ENOTDIR);
      d = it->second;
    }
    return std::unique_ptr<Dir>(new FaultDir(st_, d, Full(path)));
  }

  Status Rename(std::string_view from, std::string_view to) override {
    return renameIn(from, to, true);
  }

  // Only what the running process sees changes: a crash brings the old names back.
  Status RenameUnsynced(std::string_view from, std::string_view to) override {
    return renameIn(from, to, false);
  }

  Status renameIn(std::string_view from, std::string_view to, bool sync) {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    if (!ValidRelPath(from)) return BadPath(from);
    if (!ValidRelPath(to)) return BadPath(to);
    auto fp = Split(from), tp = Split(to);
    ASSIGN_OR_RETURN(auto fdir, Parent(node_, fp, Full(from)));
    ASSIGN_OR_RETURN(auto tdir, Parent(node_, tp, Full(to)));
    auto it = fdir->entries.find(fp.back());
    if (it == fdir->entries.end()) return NotFound("rename " + Full(from));
    // If refused here, nothing has moved. Rename costs two changes and RenameUnsynced one: with a
    // single change left, Rename moves the name, fails at the sync, and a crash brings the old
    // name back.
    RETURN_IF_ERROR(st_->Change(Fault::kRename, "rename " + Full(from)));
    // Copied before the erase, which invalidates the iterator. An existing target is replaced,
    // though handles open on it keep its node.
    auto moved = it->second;
    fdir->entries.erase(it);
    tdir->entries[tp.back()] = moved;
    if (!sync) return Status();
    // As on the real disk, the rename is made durable by syncing both
    // directories, and that sync can fail after the rename happened.
    RETURN_IF_ERROR(st_->Change(Fault::kSync, "sync directory of " + Full(to)));
    // Copies the whole map, so other unsynced creations and removals in the two directories become
    // durable as well.
    tdir->durableEntries = tdir->entries;
    fdir->durableEntries = fdir->entries;
    return Status();
  }

  Status Remove(std::string_view path) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Split(path);
    ASSIGN_OR_RETURN(auto parent, Parent(node_, parts, Full(path)));
    auto it = parent->entries.find(parts.back());
    if (it == parent->entries.end()) return NotFound("remove " + Full(path));
    if (it->second->dir) return Status::Error("remove " + Full(path) + ": a directory", EISDIR);
    RETURN_IF_ERROR(st_->Change(Fault::kRemove, "remove " + Full(path)));
    // The durable entry stays, so the file returns after a crash unless the directory is synced
    // first.
    parent->entries.erase(it);
    return Status();
  }

  Status RemoveAll(std::string_view path) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Split(path);
    auto parent = Parent(node_, parts, Full(path));
    // Something already absent counts as removed and costs no change; a parent that is a file
    // still gives an error.
    if (!parent.ok()) return parent.status().Is(ErrFileNotFound) ? Status() : parent.status();
    if (!(*parent)->entries.count(parts.back())) return Status();
    // One change for the whole tree, so a fault or power cut cannot leave it half removed.
    RETURN_IF_ERROR(st_->Change(Fault::kRemove, "remove " + Full(path)));
    (*parent)->entries.erase(parts.back());
    return Status();
  }

  Result<std::vector<std::string>> List(std::string_view path) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    ASSIGN_OR_RETURN(auto d, DirAt(path));
    std::vector<std::string> out;
    // The entries are a std::map, so the names come out sorted.
    for (const auto& [name, n] : d->entries) out.push_back(name);
    return out;
  }

  Result<FileInfo> Stat(std::string_view path) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Split(path);
    FileInfo info;
    auto parent = Parent(node_, parts, Full(path));
    // A missing parent is answered like a missing file, with the untouched FileInfo and no error.
    // The explicit Result gives both branches one type.
    if (!parent.ok()) return parent.status().Is(ErrFileNotFound) ? Result<FileInfo>(info) : parent.status();
    auto it = (*parent)->entries.find(parts.back());
    if (it == (*parent)->entries.end()) return info;
    info.exists = true;
    info.dir = it->second->dir;
    info.regular = !it->second->dir;
    info.size = it->second->live.size();
    return info;
  }

  Status SyncDir(std::string_view path) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    ASSIGN_OR_RETURN(auto d, DirAt(path));
    RETURN_IF_ERROR(st_->Change(Fault::kSync, "sync directory " + Full(path)));
    // Makes this directory's creations, renames and removals durable, but neither the content of
    // its files nor the entries of its subdirectories.
    d->durableEntries = d->entries;
    return Status();
  }

  Result<uint64_t> FreeBytes() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    return st_->freeBytes;
  }

  Result<uint64_t> TotalBytes() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    RETURN_IF_ERROR(Live());
    if (st_->totalBytes == 0) return Status::Error("disk size unknown");
    return st_->totalBytes;
  }

 private:
  Status Live() const {
    // Every Dir handle from before a Crash fails here for good; a new one has to come from Root().
    if (gen_ != st_->gen) return Status::Error(name_ + ": the disk was cut off", EIO);
    return Status();
  }

  std::string Full(std::string_view path) const {
    if (path.empty()) return name_;
    return name_.empty() ? std::string(path) : name_ + "/" + std::string(path);
  }

  Result<std::shared_ptr<Node>> DirAt(std::string_view path) {
    // An empty path means this directory itself.
    if (path.empty()) return node_;
    if (!ValidRelPath(path)) return BadPath(path);
    auto parts = Split(path);
    ASSIGN_OR_RETURN(auto parent, Parent(node_, parts, Full(path)));
    auto it = parent->entries.find(parts.back());
    if (it == parent->entries.end()) return NotFound("open " + Full(path));
    if (!it->second->dir) return Status::Error("open " + Full(path) + ": not a directory", ENOTDIR);
    return it->second;
  }

  // Makes the missing directories of path; the real disk layer syncs the
  // parent of each directory it makes, so new directories are durable.
  Result<std::shared_ptr<Node>> Make(std::string_view path) {
    if (!ValidRelPath(path)) return BadPath(path);
    auto d = node_;
    for (const auto& comp : Split(path)) {
      auto it = d->entries.find(comp);
      if (it == d->entries.end()) {
        // Each missing directory is a change of its own. Making "a/b/c" with two changes left
        // creates a and b durably, then fails at c and leaves them there.
        RETURN_IF_ERROR(st_->Change(Fault::kCreate, "make directory " + Full(comp)));
        auto n = std::make_shared<Node>();
        n->dir = true;
        d->entries[comp] = n;
        d->durableEntries[comp] = n;
        d = n;
      } else if (!it->second->dir) {
        return Status::Error("make directory " + Full(path) + ": not a directory", ENOTDIR);
      } else {
        d = it->second;
      }
    }
    return d;
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<Node> node_;
  std::string name_;
  uint64_t gen_;
};

}  // namespace

// A Node starts out as a file, so the root has to be marked as a directory.
FaultDisk::FaultDisk() : state_(std::make_shared<State>()) { state_->root->dir = true; }
FaultDisk::~FaultDisk() = default;

std::unique_ptr<Dir> FaultDisk::Root() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return std::unique_ptr<Dir>(new FaultDir(state_, state_->root, ""));
}

void FaultDisk::FailNth(Fault f, int nth, int err, int times) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Replaces whatever was armed for this kind, and counting starts from now: nth 3 fails the third
  // such change from here, nth 0 disarms.
  state_->faults[static_cast<int>(f)] = State::Pending{nth, err, times};
}

void FaultDisk::PowerCutAfter(uint64_t n) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // With n 2 the next two changes go through and the third fails with EIO; n 0 refuses the very
  // next one. The cut lasts until Crash or another call.
  state_->powerLeft = n;
}

uint64_t FaultDisk::changes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->changes;
}

void FaultDisk::Crash(size_t keepUnsynced) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // The old tree must be read before it is replaced; nodes still held by handles live on outside
  // the new one.
  state_->root = DurableCopy(*state_->root, keepUnsynced);
  ++state_->gen;
  // Power is back and no fault stays armed, so recovery runs undisturbed unless a test arms
  // something new. The change count carries on.
  state_->powerLeft.reset();
  for (auto& p : state_->faults) p = State::Pending{};
}

std::optional<std::string> FaultDisk::Contents(const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!ValidRelPath(path)) return std::nullopt;
  auto parts = Split(path);
  auto parent = Parent(state_->root, parts, path);
  if (!parent.ok()) return std::nullopt;
  auto it = (*parent)->entries.find(parts.back());
  if (it == (*parent)->entries.end() || it->second->dir) return std::nullopt;
  // The live content, including unsynced bytes; call it after Crash to see what survived.
  return it->second->live;
}

void FaultDisk::Plant(const std::string& path, const std::string& content) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto parts = Split(path);
  auto d = state_->root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto& slot = d->entries[parts[i]];
    if (!slot) {
      slot = std::make_shared<Node>();
      slot->dir = true;
    }
    // Done for directories that already existed too, or a crash could drop the path to the planted
    // file.
    d->durableEntries[parts[i]] = slot;
    d = slot;
  }
  auto f = std::make_shared<Node>();
  // Durable from the start and not passed through Change, so planting uses up no power or armed
  // fault. A file already there gets a new node, and its open handles keep the old one.
  f->live = f->durable = content;
  d->entries[parts.back()] = f;
  d->durableEntries[parts.back()] = f;
}

void FaultDisk::SetFreeBytes(uint64_t n) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->freeBytes = n;
}

void FaultDisk::SetTotalBytes(uint64_t n) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Setting 0 makes TotalBytes return an error again.
  state_->totalBytes = n;
}

}  // namespace vantrel::testing
