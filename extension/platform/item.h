// Items, their attributes with the request masks, and file names, as FSKit
// hands them between the kernel and a volume.
//
// Items are reference-counted objects that the volume makes and FSKit holds
// until it reclaims them; here that is a shared_ptr of an FSItem subclass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantrel::fskit {

class FSItem {
 public:
  virtual ~FSItem() = default;
};
using FSItemRef = std::shared_ptr<FSItem>;

// Item types, FSKit's raw values.
enum class FSItemType : int {
  unknown = 0,
  file = 1,
  directory = 2,
  symlink = 3,
  fifo = 4,
  charDevice = 5,
  blockDevice = 6,
  socket = 7,
};

// Item identifiers FSKit reserves: 0 is invalid, 1 names the parent of the
// root, 2 the root directory; numbers up to 100 are kept for the platform.
inline constexpr uint64_t kFSItemIDInvalid = 0;
inline constexpr uint64_t kFSItemIDParentOfRoot = 1;
inline constexpr uint64_t kFSItemIDRootDirectory = 2;

// Attribute bits (FSKit's raw values), used in request masks and in the set
// of attributes a record carries.
enum FSItemAttribute : uint64_t {
  kAttrType = 1 << 0,
  kAttrMode = 1 << 1,
  kAttrLinkCount = 1 << 2,
  kAttrUID = 1 << 3,
  kAttrGID = 1 << 4,
  kAttrFlags = 1 << 5,
  kAttrSize = 1 << 6,
  kAttrAllocSize = 1 << 7,
  kAttrFileID = 1 << 8,
  kAttrParentID = 1 << 9,
  kAttrAccessTime = 1 << 10,
  kAttrModifyTime = 1 << 11,
  kAttrChangeTime = 1 << 12,
  kAttrBirthTime = 1 << 13,
  kAttrBackupTime = 1 << 14,
  kAttrAddedTime = 1 << 15,
};

// A time as seconds and nanoseconds since 1970 (struct timespec's form).
struct FSTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FSTime&) const = default;
};

// An item's attributes. Each setter marks its attribute valid; a getter of an
// attribute that is not valid gives its zero value.
class FSItemAttributes {
 public:
  bool isValid(uint64_t attr) const { return (valid_ & attr) == attr; }
  uint64_t validMask() const { return valid_; }

#define VANTREL_FSKIT_ATTR(Type, name, Setter, bit) \
  Type name() const { return name##_; }            \
  void Setter(Type v) {                            \
    name##_ = v;                                   \
    valid_ |= bit;                                 \
  }
  VANTREL_FSKIT_ATTR(FSItemType, type, setType, kAttrType)
  VANTREL_FSKIT_ATTR(uint32_t, mode, setMode, kAttrMode)
  VANTREL_FSKIT_ATTR(uint32_t, linkCount, setLinkCount, kAttrLinkCount)
  VANTREL_FSKIT_ATTR(uint32_t, uid, setUid, kAttrUID)
  VANTREL_FSKIT_ATTR(uint32_t, gid, setGid, kAttrGID)
  VANTREL_FSKIT_ATTR(uint32_t, flags, setFlags, kAttrFlags)
  VANTREL_FSKIT_ATTR(uint64_t, size, setSize, kAttrSize)
  VANTREL_FSKIT_ATTR(uint64_t, allocSize, setAllocSize, kAttrAllocSize)
  VANTREL_FSKIT_ATTR(uint64_t, fileID, setFileID, kAttrFileID)
  VANTREL_FSKIT_ATTR(uint64_t, parentID, setParentID, kAttrParentID)
  VANTREL_FSKIT_ATTR(FSTime, accessTime, setAccessTime, kAttrAccessTime)
  VANTREL_FSKIT_ATTR(FSTime, modifyTime, setModifyTime, kAttrModifyTime)
  VANTREL_FSKIT_ATTR(FSTime, changeTime, setChangeTime, kAttrChangeTime)
  VANTREL_FSKIT_ATTR(FSTime, birthTime, setBirthTime, kAttrBirthTime)
#undef VANTREL_FSKIT_ATTR

 private:
  uint64_t valid_ = 0;
  FSItemType type_ = FSItemType::unknown;
  uint32_t mode_ = 0, linkCount_ = 0, uid_ = 0, gid_ = 0, flags_ = 0;
  uint64_t size_ = 0, allocSize_ = 0, fileID_ = 0, parentID_ = 0;
  FSTime accessTime_, modifyTime_, changeTime_, birthTime_;
};

// The attributes a create or set-attributes request asks for. The volume
// marks those it applied as consumed; the kernel applies the rest itself or
// reports them unsupported.
class FSItemSetAttributesRequest : public FSItemAttributes {
 public:
  uint64_t consumedAttributes = 0;
  bool wasAttributeConsumed(uint64_t attr) const { return (consumedAttributes & attr) == attr; }
};

// The attributes a caller wants (a get-attributes or an enumeration).
struct FSItemGetAttributesRequest {
  uint64_t wantedAttributes = 0;
};

// A name as the kernel passed it: bytes that may or may not be UTF-8.
class FSFileName {
 public:
  FSFileName() = default;
  explicit FSFileName(std::string bytes) : data_(std::move(bytes)) {}
  static FSFileName nameWithString(std::string s) { return FSFileName(std::move(s)); }
  const std::string& data() const { return data_; }
  // The name as text; nothing when the bytes are not valid UTF-8.
  std::optional<std::string> string() const;
  bool operator==(const FSFileName&) const = default;

 private:
  std::string data_;
};

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF).
bool validUTF8(std::string_view s);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string repairUTF8(std::string_view s);

}  // namespace vantrel::fskit
