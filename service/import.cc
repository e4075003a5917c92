/*
 * Copies a local directory tree into a drive in two passes. Walk first lists the tree into a
 * vector in which a parent stands before its children; Import then reserves one inode number per
 * entry and goes through the list in batches, storing file blocks, committing the creates and
 * reading the outcome back. The index in that list ties the pieces together: parent links, the
 * inode arrays and the map from operation to item use it. An item that cannot be read or is
 * refused is marked lost, and the mark reaches its descendants when the loop comes to them.
 */
#include "service/import.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "service/commit.h"
#include "volume/proto/keys.h"
#include "volume/util/clock.h"
#include "volume/util/progress.h"

namespace vantrel::service {
namespace {

constexpr size_t kOpsPerBatch = 1000;

// Parents are named by index, not by pointer, because the list grows, and so may move in memory,
// while it is walked.
struct Item {
  std::string path;   // local path
  std::string rel;    // path on the drive, "" for the top (the drive's root)
  std::string name;
  size_t parent = 0;  // index of the parent directory in the list; the top has none
  struct stat st {};
  int64_t below = 0;  // items below a directory
  bool lost = false;  // left out, with everything below it
};

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

proto::Attr AttrOf(const struct stat& st) {
  proto::Attr a;
  a.Mode = st.st_mode;
  a.Uid = st.st_uid;
  a.Gid = st.st_gid;
  // Hard links are not carried over: two local names of one file are listed as two items, each
  // with a link count of one.
  a.Nlink = 1;
  a.Size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  a.Atime = Ns(st.st_atim);
  a.Mtime = Ns(st.st_mtim);
  a.Ctime = Ns(st.st_ctim);
  return a;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symbolic link";
  return "file";
}

// Leaves item i out of the import, with everything below it.
void LeaveOut(std::vector<Item>& items, size_t i, const std::string& why, ImportStats* stats) {
  Item& it = items[i];
  // Only the item itself is marked; Import passes the mark down when it reaches the children,
  // which stand later in the list.
  it.lost = true;
  stats->notImported += 1 + it.below;
  std::string text = it.path + ": " + why;
  if (it.below == 1) text += "; the item below it is not imported either";
  if (it.below > 1)
    text += fmt::format("; the {} items below it are not imported either", WithThousands(it.below));
  stats->refused.push_back(std::move(text));
}

// Lists the tree below the top, parents before their children, and counts
// what is below each directory. A directory that cannot be listed is left out.
Status Walk(std::vector<Item>* out, ImportStats* stats, const ImportProgress& progress) {
  // The list grows while this loop runs, which makes the walk breadth first: a and c of the top
  // come before a/b. size() must be read anew on each turn.
  for (size_t i = 0; i < out->size(); ++i) {
    if (!S_ISDIR((*out)[i].st.st_mode)) continue;
    // A copy, since push_back below may move the items and would leave a reference dangling.
    std::string path = (*out)[i].path;
    DIR* d = ::opendir(path.c_str());
    if (!d) {
      if (i == 0) return Status::Error("open " + path + ": " + std::strerror(errno));
      LeaveOut(*out, i, std::string("cannot list it: ") + std::strerror(errno), stats);
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the order of batches and of reported refusals
    // repeatable.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
      Item it;
      it.path = path + "/" + n;
      it.rel = (*out)[i].rel + "/" + n;
      it.name = n;
      it.parent = i;
      if (::lstat(it.path.c_str(), &it.st) != 0) continue;  // gone since it was listed
      if (!S_ISDIR(it.st.st_mode) && !S_ISREG(it.st.st_mode) && !S_ISLNK(it.st.st_mode)) {
        stats->skipped++;
        continue;
      }
      stats->totalItems++;
      if (S_ISREG(it.st.st_mode)) stats->totalBytes += it.st.st_size;
      out->push_back(std::move(it));
    }
    if (progress) progress(*stats);
  }
  // Backwards, so a directory's own count is complete before it is added to its parent's. For x,
  // x/deeper and x/deeper/1 the last gives x/deeper 1, and that gives x 1 + 1 = 2. The top is in
  // the list from the start, so size() - 1 does not wrap.
  for (size_t i = out->size() - 1; i > 0; --i) (*out)[(*out)[i].parent].below += 1 + (*out)[i].below;
  return {};
}

// The blocks of the drive's regular file at the path of a local item, when
// its parent directory was on the drive before this batch.
Result<std::vector<proto::Block>> DriveBlocksAt(Txn& txn, int64_t drive, uint64_t dir,
                                               const std::string& name) {
  // 0 stands for a directory the drive did not have. An empty result means that no block can be
  // reused, so the caller stores them all.
  if (dir == 0) return std::vector<proto::Block>{};
  ASSIGN_OR_RETURN(auto ino, txn.Lookup(drive, dir, name));
  if (!ino) return std::vector<proto::Block>{};
  ASSIGN_OR_RETURN(auto item, txn.GetItem(drive, *ino));
  if (!item || !S_ISREG(item->attr.Mode)) return std::vector<proto::Block>{};
  return txn.GetBlocks(drive, *ino);
}

// True when the stored block b holds exactly bytes. Objects never change
// once stored, so a block found equal stays equal.
bool SameBytes(const ObjectStore& objects, int64_t drive, const proto::Block& b,
               std::string_view bytes, std::string* scratch) {
  if (b.Len < 0 || static_cast<size_t>(b.Len) != bytes.size()) return false;
  auto r = objects.OpenReader(drive, b.Key);
  // A stored block that cannot be read counts as different: the bytes are then stored anew and the
  // import does not fail.
  if (!r.ok() || !*r) return false;
  if (b.Off < 0 || b.Off + b.Len > (*r)->size()) return false;
  scratch->resize(bytes.size());
  size_t got = 0;
  while (got < bytes.size()) {
    auto n = (*r)->ReadAt(b.Off + static_cast<int64_t>(got), scratch->data() + got,
                          bytes.size() - got);
    if (!n.ok() || *n == 0) return false;
    got += *n;
  }
  return std::memcmp(scratch->data(), bytes.data(), got) == 0;
}

// Reads whole into buf: fewer bytes only at the end of the file.
Result<size_t> ReadBlock(int fd, std::string* buf) {
  size_t got = 0;
  // read may return less than asked before the end of the file, and the caller takes a short block
  // for the last one, so the loop goes on until buf is full or read gives 0.
  while (got < buf->size()) {
    ssize_t n = ::read(fd, buf->data() + got, buf->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Why the drive refused to make a local item: the service's reason speaks
// of directory numbers, so a clash of kinds is told by path instead.
Result<std::string> RefusalText(Txn& txn, int64_t drive, uint64_t dir, const Item& it,
                                const std::string& target, const std::string& serviceWhy) {
  // Import calls this after the batch, so the lookup shows what the name holds now. When nothing
  // is there, as with a refusal for another cause, the service's own words are used.
  ASSIGN_OR_RETURN(auto ino, txn.Lookup(drive, dir, it.name));
  if (!ino) return serviceWhy;
  ASSIGN_OR_RETURN(auto there, txn.GetItem(drive, *ino));
  if (!there) return serviceWhy;
  std::string at = it.rel + " on the drive";
  if ((there->attr.Mode & S_IFMT) != (it.st.st_mode & S_IFMT))
    return fmt::format("a {}, but {} is a {}", KindOf(it.st.st_mode), at, KindOf(there->attr.Mode));
  if (S_ISLNK(it.st.st_mode) && there->target != target)
    return fmt::format("a symbolic link to {}, but {} links to {}", target, at, there->target);
  return serviceWhy;
}

}  // namespace

Result<ImportStats> Import(Service& svc, const std::string& drive, const std::string& dir,
                           const ImportProgress& progress) {
  ImportStats stats;
  ASSIGN_OR_RETURN(DriveRow d, svc.Drive(drive));
  std::vector<Item> items(1);
  items[0].path = dir;
  items[0].parent = 0;
  if (::stat(dir.c_str(), &items[0].st) != 0 || !S_ISDIR(items[0].st.st_mode))
    return Status::Error(dir + " is not a directory");
  RETURN_IF_ERROR(Walk(&items, &stats, progress));
  stats.listed = true;

  uint32_t client = 0;
  uint64_t firstIno = 0;
  {
    ASSIGN_OR_RETURN(auto txn, svc.meta().Write());
    ASSIGN_OR_RETURN(client, txn->NewClient(d.id, "import"));
    // Read again within the write transaction, so that the range is taken from the current counter
    // and not from the row fetched before the walk.
    ASSIGN_OR_RETURN(auto cur, txn->GetDrive(d.id));
    if (!cur) return Status::Error("no drive named " + drive);
    firstIno = cur->nextIno;
    // Item i gets firstIno + i: with firstIno 50, item 3 is offered inode 53. The number for the
    // top goes unused, since the root has its own.
    cur->nextIno += items.size();
    RETURN_IF_ERROR(txn->PutDriveCounters(*cur));
    RETURN_IF_ERROR(txn->Commit());
  }
  uint64_t counter = 0, blockNo = 0, batch = 0;
  // The mount number fills the upper 32 bits and the counter the lower ones: mount 2 with counter
  // 5 gives 0x200000005. The counter runs on across batches.
  auto version = [&] { return (uint64_t{client} << 32) | ++counter; };

  // ino: the item's inode on the drive (the one it merged into, once known).
  // before: the inode of what the drive held at a directory's path before
  // its batch, 0 when nothing; the content stored below it is reused.
  std::vector<uint64_t> ino(items.size(), 0), before(items.size(), 0);
  ino[0] = before[0] = kRootIno;
  const int64_t importTime = NowNs();
  std::string buf, scratch;
  for (size_t start = 1; start < items.size(); start += kOpsPerBatch) {
    size_t end = std::min(items.size(), start + kOpsPerBatch);
    proto::CommitReq req;
    req.Batch = ++batch;
    req.Nonce = batch;
    req.LastWins = true;
    // Items left out get no operation, so the positions differ: if item 2 of 1, 2 and 3 cannot be
    // read, itemOf is {1, 3}.
    std::vector<size_t> itemOf;  // the item of each operation
    std::vector<std::string> targets;
    std::vector<int64_t> sizes, reusedOf;  // of each operation's file
    ASSIGN_OR_RETURN(auto look, svc.meta().Read());
    for (size_t i = start; i < end; ++i) {
      Item& it = items[i];
      stats.readItems++;
      if (items[it.parent].lost) {
        it.lost = true;  // counted with the directory left out
        continue;
      }
      if (it.lost) continue;
      ino[i] = firstIno + i;
      proto::Op op;
      op.Kind = proto::kOpCreate;
      // For a parent in an earlier batch this is its final inode; for one in the same batch it is
      // the number offered for it, because merges are known only after the commit.
      op.Dir = ino[it.parent];
      op.Ino = ino[i];
      op.Name = it.name;
      op.Attr = AttrOf(it.st);
      // A directory keeps its own times; only the root's listing changes now.
      op.Time = it.parent == 0 ? importTime : 0;
      op.IsDir = S_ISDIR(it.st.st_mode);
      op.New = version();
      // A directory new to the drive keeps 0 here, and nothing below it is looked up. ino would
      // not do for these lookups, as it may still hold an offered number.
      if (S_ISDIR(it.st.st_mode) && before[it.parent] != 0) {
        ASSIGN_OR_RETURN(auto there, look->Lookup(d.id, before[it.parent], it.name));
        before[i] = there.value_or(0);
      }
      int64_t fileReused = 0;
      if (S_ISLNK(it.st.st_mode)) {
        buf.assign(static_cast<size_t>(it.st.st_size) + 1, '\0');
        ssize_t n = ::readlink(it.path.c_str(), buf.data(), buf.size());
        if (n < 0) {
          LeaveOut(items, i, std::string("cannot read the link: ") + std::strerror(errno), &stats);
          continue;
        }
        op.Target.assign(buf.data(), static_cast<size_t>(n));
      } else if (S_ISREG(it.st.st_mode)) {
        int fd = ::open(it.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
          LeaveOut(items, i, std::string("cannot read it: ") + std::strerror(errno), &stats);
          continue;
        }
        ASSIGN_OR_RETURN(auto stored, DriveBlocksAt(*look, d.id, before[it.parent], it.name));
        // A link read before may have shrunk buf, and ReadBlock asks for exactly as many bytes as
        // it holds.
        buf.resize(kBlockSize);
        int64_t reused = 0;
        std::string failed;
        for (uint32_t idx = 0;; ++idx) {
          auto got = ReadBlock(fd, &buf);
          if (!got.ok()) {
            failed = "cannot read it: " + got.status().message();
            break;
          }
          // Reached by an empty file, which gets no blocks, and by one whose size is a multiple of
          // the block size.
          if (*got == 0) break;
          std::string_view bytes(buf.data(), *got);
          auto same = std::find_if(stored.begin(), stored.end(), [&](const proto::Block& b) {
            return b.Idx == idx && SameBytes(svc.objects(), d.id, b, bytes, &scratch);
          });
          if (same != stored.end()) {
            op.Blocks.push_back(proto::Block{idx, same->Key, same->Off, same->Len});
            reused += same->Len;
          } else {
            std::string key = proto::BlockKey(client, ++blockNo);
            auto put = svc.objects().Put(d.id, key, bytes);
            // A store that fails ends the whole import, unlike a file that cannot be read; batches
            // committed before stay on the drive.
            if (!put.ok()) {
              ::close(fd);
              return put.status();
            }
            op.Blocks.push_back(proto::Block{idx, key, 0, static_cast<int32_t>(*got)});
            req.Objects.push_back(proto::Object{key, static_cast<int64_t>(*got)});
          }
          if (*got < buf.size()) break;
        }
        ::close(fd);
        if (!failed.empty()) {
          LeaveOut(items, i, failed, &stats);
          continue;
        }
        // The size is what was read, should the file have changed meanwhile.
        op.Attr.Size = 0;
        for (const auto& b : op.Blocks) op.Attr.Size += static_cast<uint64_t>(b.Len);
        stats.readBytes += static_cast<int64_t>(op.Attr.Size);
        fileReused = reused;
      }
      itemOf.push_back(i);
      sizes.push_back(static_cast<int64_t>(op.Attr.Size));
      reusedOf.push_back(fileReused);
      targets.push_back(op.Target);
      req.Ops.push_back(std::move(op));
      if (progress && S_ISREG(it.st.st_mode)) progress(stats);
    }
    look.reset();
    if (req.Ops.empty()) continue;

    ASSIGN_OR_RETURN(auto txn, svc.meta().Write());
    ASSIGN_OR_RETURN(auto out, ApplyCommit(*txn, svc.objects(), d.id, client, req, NowNs()));
    if (!out.rollback) RETURN_IF_ERROR(txn->Commit());
    txn.reset();
    if (!out.resp.Again.empty()) return Status::Error("import: objects vanished while importing");
    // Comes before the refusals: RefusalText looks in the parent's inode, and later batches create
    // under it, so a merged directory must have the drive's number by then.
    for (const auto& m : out.resp.Merged) ino[itemOf[static_cast<size_t>(m.Op)]] = m.Ino;
    std::vector<bool> refused(req.Ops.size(), false);
    ASSIGN_OR_RETURN(auto after, svc.meta().Read());
    for (const auto& r : out.resp.Refused) {
      size_t op = static_cast<size_t>(r.Op);
      size_t i = itemOf[op];
      refused[op] = true;
      // Relies on refusals coming in the order of the operations, so that a directory is marked
      // before its children are looked at.
      if (items[items[i].parent].lost) {
        items[i].lost = true;  // its directory was refused earlier in this batch
        continue;
      }
      ASSIGN_OR_RETURN(std::string why, RefusalText(*after, d.id, ino[items[i].parent], items[i],
                                                    targets[op], r.Why));
      LeaveOut(items, i, why, &stats);
    }
    after.reset();
    // Merged items count as imported, so a second import of the same tree reports the same
    // numbers.
    for (size_t op = 0; op < itemOf.size(); ++op) {
      if (refused[op]) continue;
      const Item& it = items[itemOf[op]];
      if (S_ISDIR(it.st.st_mode)) {
        stats.dirs++;
      } else if (S_ISLNK(it.st.st_mode)) {
        stats.links++;
      } else {
        stats.files++;
        stats.bytes += sizes[op];
        stats.reusedBytes += reusedOf[op];
      }
    }
    if (out.seq) svc.Published(d.id, out.seq);
    if (progress) progress(stats);
  }
  return stats;
}

std::string ImportProgressText(const ImportStats& s, std::chrono::steady_clock::duration elapsed) {
  if (!s.listed) return "listing: " + WithThousands(s.totalItems) + (s.totalItems == 1 ? " item" : " items");
  double secs = std::chrono::duration<double>(elapsed).count();
  std::string text = fmt::format("{} of {} items, {} of {}", WithThousands(s.readItems),
                                 WithThousands(s.totalItems), HumanBytes(static_cast<uint64_t>(s.readBytes)),
                                 HumanBytes(static_cast<uint64_t>(s.totalBytes)));
  // No rate at the start, where the division would give wild figures or divide by zero.
  if (secs >= 0.5)
    text += ", " + HumanBytes(static_cast<uint64_t>(static_cast<double>(s.readBytes) / secs)) + "/s";
  return text;
}

std::string ImportSummary(const ImportStats& s) {
  auto count = [](int64_t n, const char* one, const char* many) {
    return WithThousands(n) + " " + (n == 1 ? one : many);
  };
  std::string text = fmt::format(
      "{} ({}, {}, {}), {}", count(s.dirs + s.files + s.links, "item", "items"),
      count(s.dirs, "directory", "directories"), count(s.files, "file", "files"),
      count(s.links, "link", "links"), HumanBytes(static_cast<uint64_t>(s.bytes)));
  if (s.reusedBytes > 0)
    text += fmt::format(" ({} of it stored already)", HumanBytes(static_cast<uint64_t>(s.reusedBytes)));
  if (s.skipped > 0) text += "; skipped " + count(s.skipped, "special file", "special files");
  return text;
}

}  // namespace vantrel::service
