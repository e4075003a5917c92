/*
 * Translates attributes in both directions between the core and the kit. Going out, attributes()
 * fills a kit record from a dc_attr and rootAttributes() from fixed values, both through the small
 * helpers for times and, for core items, identifiers, types and sizes. Coming back, setAttrArgs()
 * and createMode() read a kit request, looking only at the fields it marks as valid. No state is
 * kept between calls.
 */
#include "extension/attributes.h"

#include <sys/stat.h>

namespace vantrel::extension {

using fskit::FSItemType;

uint64_t itemID(uint64_t ino) {
  return ino == 0 ? fskit::kFSItemIDRootDirectory : ino + kItemIDOffset;
}

uint64_t parentItemID(uint64_t parent) { return itemID(parent); }

FSItemType itemType(uint32_t mode) {
  // Only the type bits decide. Regular files have no case of their own and take the default too.
  switch (mode & S_IFMT) {
    case S_IFDIR: return FSItemType::directory;
    case S_IFLNK: return FSItemType::symlink;
    case S_IFIFO: return FSItemType::fifo;
    case S_IFSOCK: return FSItemType::socket;
    case S_IFCHR: return FSItemType::charDevice;
    case S_IFBLK: return FSItemType::blockDevice;
    default: return FSItemType::file;
  }
}

fskit::FSTime splitTime(int64_t ns) {
  // Integer division truncates toward zero and the remainder keeps the sign.
  return fskit::FSTime{ns / 1000000000, ns % 1000000000};
}

uint64_t allocSize(uint64_t size) {
  // Within 4095 of the top the addition below would wrap to a tiny number, so such a size is
  // rounded down to the highest multiple that fits.
  if (size > UINT64_MAX - 4095) return size & ~uint64_t{4095};
  // 4097 + 4095 is 8192, which the mask keeps; 4096 + 4095 is 8191, which it cuts back to 4096.
  return (size + 4095) & ~uint64_t{4095};
}

fskit::FSItemAttributes attributes(const dc_attr& attr, uint64_t parent) {
  fskit::FSItemAttributes a;
  a.setType(itemType(attr.mode));
  // Keeps permissions, setuid, setgid and sticky; the type bits went into setType.
  a.setMode(attr.mode & 07777);
  a.setUid(attr.uid);
  a.setGid(attr.gid);
  a.setLinkCount(attr.nlink);
  a.setFlags(0);
  a.setSize(attr.size);
  a.setAllocSize(allocSize(attr.size));
  a.setFileID(itemID(attr.ino));
  a.setParentID(parentItemID(parent));
  a.setModifyTime(splitTime(attr.mtime));
  a.setChangeTime(splitTime(attr.ctime));
  a.setAccessTime(splitTime(attr.atime));
  a.setBirthTime(splitTime(attr.ctime < attr.mtime ? attr.ctime : attr.mtime));
  return a;
}

fskit::FSItemAttributes rootAttributes(int64_t started, uint32_t uid, uint32_t gid) {
  fskit::FSItemAttributes a;
  a.setType(FSItemType::directory);
  a.setMode(0555);
  a.setUid(uid);
  a.setGid(gid);
  a.setLinkCount(3);
  a.setFlags(0);
  a.setSize(0);
  a.setAllocSize(0);
  a.setFileID(fskit::kFSItemIDRootDirectory);
  a.setParentID(fskit::kFSItemIDParentOfRoot);
  const fskit::FSTime t = splitTime(started);
  a.setModifyTime(t);
  a.setChangeTime(t);
  a.setAccessTime(t);
  a.setBirthTime(t);
  return a;
}

namespace {
// The inverse of splitTime: {-1, -500000000} gives -1500000000.
int64_t joinTime(fskit::FSTime t) { return t.sec * 1000000000 + t.nsec; }
}  // namespace

// Each attribute present sets its dc_setattr bit, its value and its kit bit in consumed. Others,
// such as flags or birth time, leave no trace, so a caller can compare consumed with what was
// asked.
SetAttrArgs setAttrArgs(const fskit::FSItemAttributes& r) {
  SetAttrArgs s;
  if (r.isValid(fskit::kAttrMode)) {
    s.valid |= 1;
    s.mode = r.mode() & 07777;
    s.consumed |= fskit::kAttrMode;
  }
  if (r.isValid(fskit::kAttrUID)) {
    s.valid |= 2;
    s.uid = r.uid();
    s.consumed |= fskit::kAttrUID;
  }
  if (r.isValid(fskit::kAttrGID)) {
    s.valid |= 4;
    s.gid = r.gid();
    s.consumed |= fskit::kAttrGID;
  }
  if (r.isValid(fskit::kAttrSize)) {
    s.valid |= 8;
    s.size = r.size();
    s.consumed |= fskit::kAttrSize;
  }
  if (r.isValid(fskit::kAttrAccessTime)) {
    s.valid |= 16;
    s.atime = joinTime(r.accessTime());
    s.consumed |= fskit::kAttrAccessTime;
  }
  if (r.isValid(fskit::kAttrModifyTime)) {
    s.valid |= 32;
    s.mtime = joinTime(r.modifyTime());
    s.consumed |= fskit::kAttrModifyTime;
  }
  return s;
}

uint32_t createMode(const fskit::FSItemAttributes& request, bool directory) {
  // Validity decides, not the value: an explicit mode of 0 is used as it is.
  if (request.isValid(fskit::kAttrMode)) return request.mode() & 07777;
  return directory ? 0755 : 0644;
}

}  // namespace vantrel::extension
