#include "service/commit.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>

#include "volume/proto/codec.h"
#include "volume/proto/keys.h"
#include "volume/proto/segment.h"

namespace vantrel::service {
namespace {

using proto::Block;
using proto::Op;

constexpr uint32_t kTypeMask = 0170000;
bool IsDir(const proto::Attr& a) { return (a.Mode & kTypeMask) == S_IFDIR; }
bool IsReg(const proto::Attr& a) { return (a.Mode & kTypeMask) == S_IFREG; }
bool IsLink(const proto::Attr& a) { return (a.Mode & kTypeMask) == S_IFLNK; }
bool KnownType(uint32_t mode) {
  switch (mode & kTypeMask) {
    case S_IFREG: case S_IFDIR: case S_IFLNK: case S_IFCHR: case S_IFBLK: case S_IFIFO:
    case S_IFSOCK:
      return true;
    default:
      return false;
  }
}

// A quoted name for a reason text, with control bytes escaped so that a name
// cannot forge lines in a conflict log.
std::string Q(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

uint64_t SumLen(const std::vector<Block>& bs) {
  uint64_t n = 0;
  for (const auto& b : bs) n += static_cast<uint64_t>(b.Len);
  return n;
}

bool SameMap(std::vector<Block> a, std::vector<Block> b) {
  auto byIdx = [](const Block& x, const Block& y) { return x.Idx < y.Idx; };
  std::sort(a.begin(), a.end(), byIdx);
  std::sort(b.begin(), b.end(), byIdx);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Idx != b[i].Idx || a[i].Key != b[i].Key || a[i].Off != b[i].Off ||
        a[i].Len != b[i].Len)
      return false;
  }
  return true;
}

// What happened to one operation.
struct Verdict {
  enum Kind { kApplied, kRefused, kStale, kOver, kMerged } kind = kApplied;
  std::string why;
  uint64_t ino = 0;  // kMerged: the inode kept
};
Verdict Applied() { return {}; }
Verdict Refused(std::string why) { return {Verdict::kRefused, std::move(why), 0}; }

// One batch being applied.
class Batch {
 public:
  Batch(Txn& txn, const ObjectStore& objects, int64_t drive, DriveRow d, uint32_t client,
        const proto::CommitReq& req)
      : txn_(txn), objects_(objects), drive_(drive), d_(std::move(d)), client_(client),
        req_(req) {}

  // Finds every object the batch names; fills missing_ and sizes_.
  Status LookUpObjects();
  // Reads the segment when there is one. Batch-level failures carry 400.
  Status ReadSegment();
  Result<Verdict> Apply(const Op& o);

  const std::vector<std::string>& missing() const { return missing_; }
  DriveRow& drive() { return d_; }
  const std::set<uint64_t>& changedDirs() const { return changed_; }
  // Keys that block maps named before an operation changed them: those no
  // map names any more once the batch is applied are replaced.
  const std::set<std::string>& letGo() const { return letGo_; }

 private:
  uint64_t Remap(uint64_t ino) const {
    auto it = alias_.find(ino);
    return it == alias_.end() ? ino : it->second;
  }
  // Checks blocks and resolves inline ones to the segment; a refusal reason,
  // or empty when they are sound.
  std::string Resolve(const std::vector<Block>& in, uint64_t ino, std::vector<Block>* out) const;
  Result<std::optional<ItemRow>> Dir(uint64_t ino, std::string* why);
  Status TouchDir(uint64_t dir, int64_t time, int nlinkDelta);
  Status RemoveItem(uint64_t dir, const std::string& name, const ItemRow& item);
  Status Change(uint64_t dir) {
    changed_.insert(dir);
    return {};
  }
  Status ChangeParentOf(uint64_t ino);
  std::string QuotaRefusal(int64_t addBytes, int64_t addFiles) const;

  Result<Verdict> Create(const Op& o);
  Result<Verdict> Remove(const Op& o);
  Result<Verdict> Rename(const Op& o);
  Result<Verdict> SetAttr(const Op& o);
  Result<Verdict> Write(const Op& o);

  Txn& txn_;
  const ObjectStore& objects_;
  int64_t drive_;
  DriveRow d_;
  uint32_t client_;
  const proto::CommitReq& req_;

  std::map<std::string, int64_t> sizes_;  // object key -> size, for every key found
  std::vector<std::string> missing_;      // keys named but not stored, in first-use order
  int64_t segData_ = -1;                  // data-area length of the segment, -1 for none
  std::map<uint64_t, uint64_t> alias_;    // inode a create named -> inode kept (merges)
  std::set<uint64_t> changed_;            // directories whose listing or attributes changed
  std::set<std::string> letGo_;           // keys of block maps that operations changed or removed
  void LetGo(const std::vector<Block>& old) {
    for (const auto& b : old) letGo_.insert(b.Key);
  }
};

Status Batch::LookUpObjects() {
  std::set<std::string> seen;
  // again: a missing object is one the mount can store again (its own, named
  // by its batch). The objects of a base map are not: they held the file as
  // the mount last knew it and may have been collected since it was replaced;
  // a write whose base is gone keeps the content the drive holds (Over), and
  // asking for them would fail the mount's whole batch.
  auto look = [&](const std::string& key, bool again) -> Status {
    if (key.empty() || !seen.insert(key).second) return {};
    if (!proto::ValidKey(key))
      return Status::Error(fmt::format("the batch names {}, which is not an object key", Q(key)),
                           400);
    ASSIGN_OR_RETURN(auto size, objects_.Size(drive_, key));
    if (size) {
      sizes_[key] = *size;
    } else if (again) {
      missing_.push_back(key);
    }
    return {};
  };
  if (!req_.Seg.empty()) RETURN_IF_ERROR(look(req_.Seg, true));
  for (const auto& o : req_.Objects) RETURN_IF_ERROR(look(o.Key, true));
  for (const auto& op : req_.Ops) {
    for (const auto& b : op.Blocks) RETURN_IF_ERROR(look(b.Key, true));
  }
  for (const auto& op : req_.Ops) {
    for (const auto& b : op.BaseBlocks) RETURN_IF_ERROR(look(b.Key, false));
  }
  return {};
}

Status Batch::ReadSegment() {
  if (req_.Seg.empty()) return {};
  if (req_.Seg != proto::SegKey(client_, req_.Batch))
    return Status::Error(fmt::format("the segment {} is not the segment of batch {} of mount {}",
                                     Q(req_.Seg), req_.Batch, client_),
                         400);
  auto it = sizes_.find(req_.Seg);
  if (it == sizes_.end()) return {};  // missing: answered with Again or refusals
  if (it->second != req_.SegSize)
    return Status::Error(fmt::format("the segment {} holds {} bytes, not the {} the batch says",
                                     req_.Seg, it->second, req_.SegSize),
                         400);
  // The whole segment is read and its operation list decoded, so that a
  // segment other mounts could not read is refused now rather than found later.
  ASSIGN_OR_RETURN(std::string bytes, objects_.ReadAll(drive_, req_.Seg, int64_t{1} << 30));
  auto seg = proto::ReadSegment(bytes);
  if (!seg.ok())
    return Status::Error(fmt::format("the segment {}: {}", req_.Seg, seg.status().message()), 400);
  segData_ = static_cast<int64_t>(seg->data.size());
  return {};
}

std::string Batch::Resolve(const std::vector<Block>& in, uint64_t ino,
                           std::vector<Block>* out) const {
  std::map<uint32_t, Block> byIdx;
  for (const auto& b : in) {
    if (b.Len <= 0 || b.Len > kBlockSize || b.Off < 0)
      return fmt::format("block {} of inode {} has offset {} and length {}", b.Idx, ino, b.Off,
                         b.Len);
    Block r = b;
    if (b.Key.empty()) {
      if (segData_ < 0)
        return fmt::format("block {} of inode {} is in the batch's segment, which the service "
                           "does not have",
                           b.Idx, ino);
      if (b.Off > segData_ - b.Len)
        return fmt::format("block {} of inode {} lies outside the data of segment {}", b.Idx, ino,
                           req_.Seg);
      r.Key = req_.Seg;
    } else {
      auto it = sizes_.find(b.Key);
      if (it == sizes_.end())
        return fmt::format("object {} of block {} of inode {} is not stored", b.Key, b.Idx, ino);
      if (b.Off > it->second - b.Len)
        return fmt::format("block {} of inode {} lies outside object {} ({} bytes)", b.Idx, ino,
                           b.Key, it->second);
    }
    byIdx[b.Idx] = std::move(r);  // a later block of the same index wins
  }
  out->clear();
  for (auto& [idx, b] : byIdx) out->push_back(std::move(b));
  return "";
}

Result<std::optional<ItemRow>> Batch::Dir(uint64_t ino, std::string* why) {
  ASSIGN_OR_RETURN(auto item, txn_.GetItem(drive_, ino));
  if (!item) {
    *why = fmt::format("directory {} does not exist", ino);
  } else if (!IsDir(item->attr)) {
    *why = fmt::format("inode {} is not a directory", ino);
    item.reset();
  }
  return item;
}

// A directory's listing changed at time: its modification and change times
// move to it (when the mount gave one), and its link count follows the
// subdirectories made or removed in it.
Status Batch::TouchDir(uint64_t dir, int64_t time, int nlinkDelta) {
  ASSIGN_OR_RETURN(auto item, txn_.GetItem(drive_, dir));
  if (!item) return {};
  if (time > 0) {
    item->attr.Mtime = time;
    item->attr.Ctime = time;
  }
  item->attr.Nlink = static_cast<uint32_t>(static_cast<int64_t>(item->attr.Nlink) + nlinkDelta);
  if (item->attr.Nlink < 2) item->attr.Nlink = 2;
  RETURN_IF_ERROR(txn_.PutItem(drive_, *item));
  return Change(dir);
}

Status Batch::ChangeParentOf(uint64_t ino) {
  ASSIGN_OR_RETURN(auto parent, txn_.ParentOf(drive_, ino));
  if (parent) changed_.insert(*parent);
  return {};
}

// Removes the entry name of dir and the item it names (a file with its block
// map, or an empty directory), keeping the drive's counts.
Status Batch::RemoveItem(uint64_t dir, const std::string& name, const ItemRow& item) {
  ASSIGN_OR_RETURN(auto blocks, txn_.GetBlocks(drive_, item.ino));
  LetGo(blocks);
  RETURN_IF_ERROR(txn_.DeleteEntry(drive_, dir, name));
  RETURN_IF_ERROR(txn_.DeleteItem(drive_, item.ino));
  d_.bytes -= std::min(d_.bytes, SumLen(blocks));
  if (d_.files > 0) d_.files--;
  if (IsDir(item.attr)) changed_.insert(item.ino);  // its watchers learn it is gone
  return {};
}

std::string Batch::QuotaRefusal(int64_t addBytes, int64_t addFiles) const {
  if (addBytes > 0 && d_.quota > 0 && d_.bytes + static_cast<uint64_t>(addBytes) > d_.quota)
    return fmt::format("the drive is full: its quota is {} bytes and {} are in use", d_.quota,
                       d_.bytes);
  if (addFiles > 0 && d_.fileQuota > 0 && d_.files + static_cast<uint64_t>(addFiles) > d_.fileQuota)
    return fmt::format("the drive holds as many items as its quota allows ({})", d_.fileQuota);
  return "";
}

Result<Verdict> Batch::Create(const Op& o) {
  uint64_t dir = Remap(o.Dir);
  std::string why;
  ASSIGN_OR_RETURN(auto parent, Dir(dir, &why));
  if (!parent) return Refused(why);
  if (!ValidName(o.Name)) return Refused(fmt::format("{} is not a valid name", Q(o.Name)));
  if (!KnownType(o.Attr.Mode))
    return Refused(fmt::format("mode {:o} of {} names no file type", o.Attr.Mode, Q(o.Name)));
  if (IsLink(o.Attr) && (o.Target.empty() || o.Target.size() > 4095))
    return Refused(fmt::format("the link {} has a target of {} bytes", Q(o.Name), o.Target.size()));
  std::vector<Block> blocks;
  if (!o.Blocks.empty()) {
    // A create may carry the blocks of writes folded into it.
    if (!IsReg(o.Attr))
      return Refused(fmt::format("{} carries blocks but is not a regular file", Q(o.Name)));
    why = Resolve(o.Blocks, o.Ino, &blocks);
    if (!why.empty()) return Refused(why);
  }

  ASSIGN_OR_RETURN(auto existing, txn_.Lookup(drive_, dir, o.Name));
  if (existing) {
    // Two mounts made the same name. Items of the same kind merge into the
    // one the service holds: the later create's attributes (and a file's
    // content) are taken, and the mount adopts the kept inode number.
    ASSIGN_OR_RETURN(auto item, txn_.GetItem(drive_, *existing));
    if (!item) return Status::Error("an entry names a missing item");
    bool sameKind = (item->attr.Mode & kTypeMask) == (o.Attr.Mode & kTypeMask) &&
                    (IsDir(o.Attr) || IsReg(o.Attr) || (IsLink(o.Attr) && item->target == o.Target));
    if (!sameKind || *existing == o.Ino)
      return Refused(fmt::format("{} exists already in directory {}", Q(o.Name), dir));
    if (IsReg(o.Attr)) {
      ASSIGN_OR_RETURN(auto old, txn_.GetBlocks(drive_, item->ino));
      int64_t delta = static_cast<int64_t>(SumLen(blocks)) - static_cast<int64_t>(SumLen(old));
      why = QuotaRefusal(delta, 0);
      if (!why.empty()) return Refused(why);
      RETURN_IF_ERROR(txn_.SetBlocks(drive_, item->ino, blocks));
      LetGo(old);
      d_.bytes = static_cast<uint64_t>(static_cast<int64_t>(d_.bytes) + delta);
    }
    uint32_t nlink = item->attr.Nlink;
    item->attr = o.Attr;
    item->attr.Nlink = nlink;
    if (IsLink(o.Attr)) item->attr.Size = o.Target.size();
    item->ver = o.New;
    RETURN_IF_ERROR(txn_.PutItem(drive_, *item));
    RETURN_IF_ERROR(Change(dir));
    if (IsDir(item->attr)) RETURN_IF_ERROR(Change(item->ino));
    alias_[o.Ino] = item->ino;
    return Verdict{Verdict::kMerged, "", item->ino};
  }

  if (o.Ino <= kRootIno || o.Ino >= d_.nextIno)
    return Refused(fmt::format("inode {} was not given out by Alloc", o.Ino));
  ASSIGN_OR_RETURN(auto taken, txn_.GetItem(drive_, o.Ino));
  if (taken) return Refused(fmt::format("inode {} exists already", o.Ino));
  why = QuotaRefusal(static_cast<int64_t>(SumLen(blocks)), 1);
  if (!why.empty()) return Refused(why);

  ItemRow item;
  item.ino = o.Ino;
  item.attr = o.Attr;
  item.ver = o.New;
  // Link counts are the service's: items have one name, and a directory
  // counts its own "." and its subdirectories' "..".
  item.attr.Nlink = IsDir(o.Attr) ? 2 : 1;
  if (IsLink(o.Attr)) {
    item.target = o.Target;
    item.attr.Size = o.Target.size();
  }
  if (IsDir(o.Attr)) item.attr.Size = 0;
  RETURN_IF_ERROR(txn_.PutItem(drive_, item));
  if (!blocks.empty()) RETURN_IF_ERROR(txn_.SetBlocks(drive_, item.ino, blocks));
  RETURN_IF_ERROR(txn_.PutEntry(drive_, dir, o.Name, item.ino));
  d_.bytes += SumLen(blocks);
  d_.files++;
  RETURN_IF_ERROR(TouchDir(dir, o.Time, IsDir(o.Attr) ? 1 : 0));
  return Applied();
}

Result<Verdict> Batch::Remove(const Op& o) {
  uint64_t dir = Remap(o.Dir), ino = Remap(o.Ino);
  std::string why;
  ASSIGN_OR_RETURN(auto parent, Dir(dir, &why));
  if (!parent) return Refused(why);
  if (!ValidName(o.Name)) return Refused(fmt::format("{} is not a valid name", Q(o.Name)));
  ASSIGN_OR_RETURN(auto cur, txn_.Lookup(drive_, dir, o.Name));
  if (!cur) {
    ASSIGN_OR_RETURN(auto still, txn_.GetItem(drive_, ino));
    if (!still) return Applied();  // removed already: what the mount wanted holds
    return Refused(fmt::format("{} is no longer in directory {}: another mount moved it",
                               Q(o.Name), dir));
  }
  if (ino != 0 && *cur != ino)
    return Refused(fmt::format("{} in directory {} names another item now (inode {}, not {})",
                               Q(o.Name), dir, *cur, ino));
  ASSIGN_OR_RETURN(auto item, txn_.GetItem(drive_, *cur));
  if (!item) return Status::Error("an entry names a missing item");
  if (item->ino == kRootIno) return Refused("the root directory cannot be removed");
  if (o.IsDir && !IsDir(item->attr))
    return Refused(fmt::format("{} is not a directory", Q(o.Name)));
  if (!o.IsDir && IsDir(item->attr)) return Refused(fmt::format("{} is a directory", Q(o.Name)));
  if (IsDir(item->attr)) {
    ASSIGN_OR_RETURN(bool full, txn_.HasEntries(drive_, item->ino));
    if (full) return Refused(fmt::format("the directory {} is not empty", Q(o.Name)));
  }
  RETURN_IF_ERROR(RemoveItem(dir, o.Name, *item));
  RETURN_IF_ERROR(TouchDir(dir, o.Time, IsDir(item->attr) ? -1 : 0));
  return Applied();
}

Result<Verdict> Batch::Rename(const Op& o) {
  uint64_t dir = Remap(o.Dir), dir2 = Remap(o.Dir2), ino = Remap(o.Ino);
  uint64_t replaced = Remap(o.Replaced);
  std::string why;
  ASSIGN_OR_RETURN(auto from, Dir(dir, &why));
  if (!from) return Refused(why);
  ASSIGN_OR_RETURN(auto to, Dir(dir2, &why));
  if (!to) return Refused(why);
  if (!ValidName(o.Name)) return Refused(fmt::format("{} is not a valid name", Q(o.Name)));
  if (!ValidName(o.Name2)) return Refused(fmt::format("{} is not a valid name", Q(o.Name2)));

  ASSIGN_OR_RETURN(auto cur, txn_.Lookup(drive_, dir, o.Name));
  if (!cur) {
    ASSIGN_OR_RETURN(auto there, txn_.Lookup(drive_, dir2, o.Name2));
    if (there && *there == ino) return Applied();  // moved so already
    return Refused(fmt::format("{} is no longer in directory {}", Q(o.Name), dir));
  }
  if (ino != 0 && *cur != ino)
    return Refused(fmt::format("{} in directory {} names another item now (inode {}, not {})",
                               Q(o.Name), dir, *cur, ino));
  ASSIGN_OR_RETURN(auto item, txn_.GetItem(drive_, *cur));
  if (!item) return Status::Error("an entry names a missing item");
  bool isDir = IsDir(item->attr);

  if (isDir) {
    // A directory cannot move below itself: walk up from the new parent.
    uint64_t at = dir2;
    for (int depth = 0; depth < 100000; ++depth) {
      if (at == item->ino)
        return Refused(fmt::format("the directory {} cannot move into itself", Q(o.Name)));
      if (at == kRootIno) break;
      ASSIGN_OR_RETURN(auto up, txn_.ParentOf(drive_, at));
      if (!up) break;
      at = *up;
    }
  }

  ASSIGN_OR_RETURN(auto target, txn_.Lookup(drive_, dir2, o.Name2));
  if (target && *target == item->ino) return Applied();  // the same entry
  int dirDelta2 = 0;
  if (target) {
    // The mount replaces only what it knew to be there; an item that another
    // mount put under the new name meanwhile is not thrown away.
    if (*target != replaced)
      return Refused(fmt::format("{} in directory {} names another item now (inode {})",
                                 Q(o.Name2), dir2, *target));
    ASSIGN_OR_RETURN(auto victim, txn_.GetItem(drive_, *target));
    if (!victim) return Status::Error("an entry names a missing item");
    if (isDir && !IsDir(victim->attr))
      return Refused(fmt::format("the directory {} cannot replace the non-directory {}",
                                 Q(o.Name), Q(o.Name2)));
    if (!isDir && IsDir(victim->attr))
      return Refused(fmt::format("{} cannot replace the directory {}", Q(o.Name), Q(o.Name2)));
    if (IsDir(victim->attr)) {
      ASSIGN_OR_RETURN(bool full, txn_.HasEntries(drive_, victim->ino));
      if (full) return Refused(fmt::format("the directory {} is not empty", Q(o.Name2)));
      dirDelta2 -= 1;
    }
    RETURN_IF_ERROR(RemoveItem(dir2, o.Name2, *victim));
  }

  RETURN_IF_ERROR(txn_.DeleteEntry(drive_, dir, o.Name));
  RETURN_IF_ERROR(txn_.PutEntry(drive_, dir2, o.Name2, item->ino));
  if (o.Time > 0) {
    item->attr.Ctime = o.Time;
    RETURN_IF_ERROR(txn_.PutItem(drive_, *item));
  }
  if (isDir) RETURN_IF_ERROR(Change(item->ino));
  if (dir == dir2) {
    RETURN_IF_ERROR(TouchDir(dir, o.Time, dirDelta2));
  } else {
    RETURN_IF_ERROR(TouchDir(dir, o.Time, isDir ? -1 : 0));
    RETURN_IF_ERROR(TouchDir(dir2, o.Time, dirDelta2 + (isDir ? 1 : 0)));
  }
  return Applied();
}

Result<Verdict> Batch::SetAttr(const Op& o) {
  uint64_t ino = Remap(o.Ino);
  ASSIGN_OR_RETURN(auto item, txn_.GetItem(drive_, ino));
  if (!item) return Refused(fmt::format("inode {} does not exist", ino));
  if (o.Base != item->ver && !o.HasBase && !o.Strict) return Verdict{Verdict::kStale, "", 0};
  // A change of attributes never changes the type, the size (content changes
  // are writes) or the link count (the service's own).
  proto::Attr a = o.Attr;
  a.Mode = (item->attr.Mode & kTypeMask) | (o.Attr.Mode & ~kTypeMask);
  a.Size = item->attr.Size;
  a.Nlink = item->attr.Nlink;
  item->attr = a;
  item->ver = o.New;
  RETURN_IF_ERROR(txn_.PutItem(drive_, *item));
  if (IsDir(item->attr)) RETURN_IF_ERROR(Change(item->ino));
  RETURN_IF_ERROR(ChangeParentOf(item->ino));
  return Applied();
}

Result<Verdict> Batch::Write(const Op& o) {
  uint64_t ino = Remap(o.Ino);
  ASSIGN_OR_RETURN(auto item, txn_.GetItem(drive_, ino));
  if (!item) return Refused(fmt::format("inode {} does not exist", ino));
  if (!IsReg(item->attr)) return Refused(fmt::format("inode {} is not a regular file", ino));
  std::vector<Block> blocks;
  std::string why = Resolve(o.Blocks, ino, &blocks);
  if (!why.empty()) return Refused(why);

  bool current = o.Base == item->ver;
  if (!current && !o.HasBase && !o.Strict) return Verdict{Verdict::kStale, "", 0};

  ASSIGN_OR_RETURN(auto cur, txn_.GetBlocks(drive_, ino));
  // The map the change applies to, and whether the mount has to load the
  // result because it is not what the mount holds.
  std::vector<Block> start = cur;
  bool over = false;
  bool keepContent = false;
  if (!current && o.HasBase && !SameMap(cur, o.BaseBlocks)) {
    // Both mounts changed the content. The later change (by modification
    // time) wins whole: this mount's file is its base with its own change; an
    // older change keeps the other mount's content and takes only this mount's
    // attributes.
    // Only the base blocks that the change keeps are needed: those it
    // writes anew or truncates away may have been collected meanwhile.
    std::set<uint32_t> written;
    for (const auto& b : o.Blocks) written.insert(b.Idx);
    std::vector<Block> kept;
    for (const auto& b : o.BaseBlocks) {
      if ((o.Trunc && b.Idx >= o.TruncFrom) || written.count(b.Idx)) continue;
      kept.push_back(b);
    }
    std::vector<Block> base;
    bool baseStored = Resolve(kept, ino, &base).empty();
    if (o.Attr.Mtime >= item->attr.Mtime && baseStored) {
      start = base;
    } else {
      keepContent = true;
      over = true;
    }
  } else if (!current && o.Strict) {
    // Applied onto the service's content; the mount loads the result.
    over = true;
  }

  proto::Attr a = o.Attr;
  a.Mode = (item->attr.Mode & kTypeMask) | (o.Attr.Mode & ~kTypeMask);
  a.Nlink = item->attr.Nlink;
  std::vector<Block> next = start;
  if (keepContent) {
    next = cur;
    a.Size = item->attr.Size;
    a.Mtime = item->attr.Mtime;
  } else {
    if (o.Trunc) {
      std::erase_if(next, [&](const Block& b) { return b.Idx >= o.TruncFrom; });
    }
    std::map<uint32_t, Block> m;
    for (auto& b : next) m[b.Idx] = b;
    for (auto& b : blocks) m[b.Idx] = b;
    next.clear();
    for (auto& [idx, b] : m) next.push_back(b);
  }
  int64_t delta = static_cast<int64_t>(SumLen(next)) - static_cast<int64_t>(SumLen(cur));
  why = QuotaRefusal(delta, 0);
  if (!why.empty()) return Refused(why);
  if (!keepContent) {
    RETURN_IF_ERROR(txn_.SetBlocks(drive_, ino, next));
    LetGo(cur);
  }
  d_.bytes = static_cast<uint64_t>(static_cast<int64_t>(d_.bytes) + delta);
  item->attr = a;
  item->ver = o.New;
  RETURN_IF_ERROR(txn_.PutItem(drive_, *item));
  RETURN_IF_ERROR(ChangeParentOf(ino));
  return over ? Verdict{Verdict::kOver, "", 0} : Applied();
}

Result<Verdict> Batch::Apply(const Op& o) {
  switch (o.Kind) {
    case proto::kOpCreate: return Create(o);
    case proto::kOpRemove: return Remove(o);
    case proto::kOpRename: return Rename(o);
    case proto::kOpSetAttr: return SetAttr(o);
    case proto::kOpWrite: return Write(o);
    default: return Refused(fmt::format("operation kind {} is not known", o.Kind));
  }
}

}  // namespace

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

proto::Usage UsageOf(const DriveRow& d) {
  proto::Usage u;
  u.Bytes = d.bytes;
  u.Files = d.files;
  u.Quota = d.quota;
  u.FileQuota = d.fileQuota;
  return u;  // Free is the service's to add: the drive's record does not know its disk
}

Result<CommitOutcome> ApplyCommit(Txn& txn, const ObjectStore& objects, int64_t drive,
                                  uint32_t client, const proto::CommitReq& req, int64_t now) {
  CommitOutcome out;
  ASSIGN_OR_RETURN(auto d, txn.GetDrive(drive));
  if (!d) return Status::Error("no such drive", 404);
  ASSIGN_OR_RETURN(auto c, txn.GetClient(client));
  if (!c || c->drive != drive) return Status::Error("unknown client", 401);
  if (req.Batch == 0) return Status::Error("batch number 0 is not a batch", 400);

  // A batch already applied gets the same answer again and changes nothing. The
  // same number with another nonce, or a number below one already applied,
  // can only come from another mount that has this mount's number.
  ASSIGN_OR_RETURN(auto prior, txn.GetBatch(client, req.Batch));
  if (prior) {
    if (prior->nonce != req.Nonce)
      return Status::Error(fmt::format("batch {} of mount {} was applied with another nonce: "
                                       "another mount uses this mount number",
                                       req.Batch, client),
                           409);
    RETURN_IF_ERROR(proto::Decode(prior->reply, &out.resp));
    out.resp.Usage = UsageOf(*d);
    out.rollback = true;
    return out;
  }
  if (req.Batch <= c->lastBatch)
    return Status::Error(fmt::format("mount {} sent batch {} after batch {}: another mount uses "
                                     "this mount number",
                                     client, req.Batch, c->lastBatch),
                         409);

  Batch b(txn, objects, drive, *d, client, req);
  RETURN_IF_ERROR(b.LookUpObjects());
  if (!b.missing().empty() && req.Again) {
    out.resp.Again = b.missing();
    out.resp.Usage = UsageOf(*d);
    out.rollback = true;
    return out;
  }
  RETURN_IF_ERROR(b.ReadSegment());

  for (size_t i = 0; i < req.Ops.size(); ++i) {
    int32_t idx = static_cast<int32_t>(i);
    DriveRow before = b.drive();
    RETURN_IF_ERROR(txn.Savepoint());
    auto v = b.Apply(req.Ops[i]);
    if (!v.ok()) return v.status();
    if (v->kind == Verdict::kRefused || v->kind == Verdict::kStale) {
      RETURN_IF_ERROR(txn.RollbackToSavepoint());
      b.drive() = before;
      if (v->kind == Verdict::kStale) {
        out.resp.Stale.push_back(idx);
      } else {
        out.resp.Refused.push_back(proto::Refusal{idx, v->why});
      }
      continue;
    }
    RETURN_IF_ERROR(txn.Release());
    if (v->kind == Verdict::kOver) out.resp.Over.push_back(idx);
    if (v->kind == Verdict::kMerged) out.resp.Merged.push_back(proto::Merge{idx, v->ino});
  }

  if (!out.resp.Stale.empty()) {
    // Nothing of the batch is kept: it comes again with base information, and
    // the other answers are given for that repetition.
    CommitOutcome stale;
    stale.resp.Stale = std::move(out.resp.Stale);
    stale.resp.Usage = UsageOf(*d);
    stale.rollback = true;
    return stale;
  }

  DriveRow& nd = b.drive();
  if (!b.changedDirs().empty()) {
    nd.seq = d->seq + 1;
    for (uint64_t dir : b.changedDirs()) {
      RETURN_IF_ERROR(txn.AddChange(drive, nd.seq, dir));
      ASSIGN_OR_RETURN(auto item, txn.GetItem(drive, dir));
      if (item && IsDir(item->attr)) {
        item->changed = nd.seq;
        RETURN_IF_ERROR(txn.PutItem(drive, *item));
      }
    }
    if (nd.seq > kKeptChanges && nd.seq % 1024 == 0) {
      nd.logFloor = nd.seq - kKeptChanges;
      RETURN_IF_ERROR(txn.TrimChanges(drive, nd.logFloor));
    }
    out.seq = nd.seq;
  }
  // An object that no map names any more is noted with the time, from which
  // the collector counts how long mounts may still read it. Keys of
  // operations that were refused are named again after their rollback.
  for (const std::string& key : b.letGo()) {
    ASSIGN_OR_RETURN(bool named, txn.KeyInUse(drive, key));
    if (!named) RETURN_IF_ERROR(txn.NoteReplaced(drive, key, now));
  }
  RETURN_IF_ERROR(txn.PutDriveCounters(nd));
  out.resp.Usage = UsageOf(nd);
  RETURN_IF_ERROR(txn.PutBatch(client, req.Batch, AppliedBatch{req.Nonce, proto::Encode(out.resp)},
                               now));
  RETURN_IF_ERROR(txn.SetLastBatch(client, req.Batch));
  if (req.Batch % 8 == 0) RETURN_IF_ERROR(txn.TrimBatches(client, kKeptBatches));
  out.changed = true;  // at least the batch record is kept
  return out;
}

}  // namespace vantrel::service
