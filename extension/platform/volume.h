// A volume as FSKit drives it: the base FSVolume (identity, and the kernel
// cache calls that change notices make) and the operation protocols a volume
// adopts, each request with its reply handler.
//
// Contract of every operation: the volume calls the reply handler exactly
// once, on any thread, with either a result or an error (never both). The
// handler may be called before the operation returns. FSKit calls operations
// on threads of its own, concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/platform/buffer.h"
#include "extension/platform/errors.h"
#include "extension/platform/foundation.h"
#include "extension/platform/item.h"
#include "extension/platform/packer.h"
#include "extension/platform/resource.h"

namespace vantrel::fskit {

// A reply that carries a result on success.
template <class T>
using FSReply = std::function<void(std::optional<T> result, FSErrorRef error)>;
// A reply that carries only an error, or nothing on success.
using FSStatusReply = std::function<void(FSErrorRef error)>;

// Data-cache modes and kernel-cache coherency, FSKit's raw values; the volume
// passes them through as integers.
using FSItemCacheMode = int64_t;
using FSKernelCacheCoherency = int64_t;
// The action of a cache-state change: 2 drops what the kernel holds for the
// item (its attributes, its names if a directory, its pages).
using FSKernelCacheAction = int64_t;
inline constexpr FSKernelCacheAction kFSKernelCacheInvalidate = 2;

// What the kernel receives when a volume changes an item's cache state: the
// test host records these; on a Mac the adapter calls FSKit.
class FSKernelCache {
 public:
  virtual ~FSKernelCache() = default;
  virtual FSErrorRef setCacheState(const FSItemRef& item, FSItemCacheMode mode,
                                   FSKernelCacheCoherency coherency, FSKernelCacheAction action) = 0;
};

struct FSVolumeIdentifier {
  UUID uuid;
};

struct FSVolumeSupportedCapabilities {
  bool supportsPersistentObjectIDs = false;
  bool supportsSymbolicLinks = false;
  bool supportsHardLinks = false;
  bool supports64BitObjectIDs = false;
  bool supports2TBFiles = false;
  bool supportsFastStatFS = false;
  bool supportsSparseFiles = false;
  bool supportsJournal = false;
  bool supportsOpenDenyModes = false;
  int caseFormat = 0;  // 0 case-sensitive, 1 insensitive, 2 insensitive but preserving
};

struct FSStatFSResult {
  std::string fileSystemTypeName;
  uint64_t blockSize = 0;
  uint64_t ioSize = 0;
  uint64_t totalBlocks = 0;
  uint64_t availableBlocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t usedBlocks = 0;
  uint64_t totalFiles = 0;
  uint64_t freeFiles = 0;
};

// Results of the operations, one per reply.
struct FSActivateResult {
  FSItemRef rootItem;
};
struct FSLookupItemResult {
  FSItemRef item;
  FSFileName name;
  FSItemAttributes attributes;
};
struct FSCreateItemResult {
  FSItemRef item;
  FSFileName name;
  FSItemAttributes attributes;
  FSItemAttributes directoryAttributes;
};
using FSCreateSymlinkResult = FSCreateItemResult;
struct FSRenameItemResult {
  FSFileName name;
  FSItemAttributes itemAttributes;
  FSItemAttributes sourceDirectoryAttributes;
  FSItemAttributes destinationDirectoryAttributes;
  std::optional<FSItemAttributes> replacedItemAttributes;
  uint64_t freeSpace = 0;
};
struct FSRemoveItemResult {
  FSItemAttributes itemAttributes;
  FSItemAttributes directoryAttributes;
  uint64_t freeSpace = 0;
};
struct FSGetAttributesResult {
  FSItemAttributes attributes;
};
struct FSSetAttributesResult {
  FSItemAttributes attributes;
  uint64_t freeSpace = 0;
};
struct FSReadSymlinkResult {
  FSFileName contents;
  FSItemAttributes attributes;
};
struct FSEnumerateDirectoryResult {
  FSDirectoryVerifier verifier = 0;
};
struct FSOpenItemResult {
  FSKernelCacheCoherency coherency = 0;
};
using FSUpgradeItemResult = FSOpenItemResult;
struct FSReadFileResult {
  size_t bytesRead = 0;
  FSItemAttributes attributes;
};
struct FSWriteFileResult {
  size_t bytesWritten = 0;
  FSItemAttributes attributes;
  uint64_t freeSpace = 0;
};
struct FSGetXattrResult {
  Data value;
};
struct FSSetXattrResult {
  uint64_t freeSpace = 0;
};
struct FSListXattrsResult {
  std::vector<FSFileName> names;
};

// Policies of an extended-attribute set, FSKit's raw values (others: always).
inline constexpr int kFSSetXattrPolicyAlwaysSet = 0;
inline constexpr int kFSSetXattrPolicyMustCreate = 1;
inline constexpr int kFSSetXattrPolicyMustReplace = 2;
inline constexpr int kFSSetXattrPolicyDelete = 3;

// The base of every volume. The kernel cache is the host's: it installs one
// when it takes the volume (a volume with none refuses cache-state changes).
class FSVolume {
 public:
  FSVolume(FSVolumeIdentifier id, std::string name) : volumeID_(id), name_(std::move(name)) {}
  virtual ~FSVolume() = default;
  const FSVolumeIdentifier& volumeID() const { return volumeID_; }
  const std::string& name() const { return name_; }

  void setKernelCache(std::shared_ptr<FSKernelCache> k);
  // Changes what the kernel caches of an item; an error when it refused.
  FSErrorRef setCacheStateForItem(const FSItemRef& item, FSItemCacheMode mode,
                                  FSKernelCacheCoherency coherency, FSKernelCacheAction action);

 private:
  const FSVolumeIdentifier volumeID_;
  const std::string name_;
  std::mutex kernelMu_;  // a leaf: guards kernel_ only, never held across its call
  std::shared_ptr<FSKernelCache> kernel_;
};

// The common operations, path limits and activation (FSVolumeOperations with
// its path-configuration protocol).
class FSVolumeOperations {
 public:
  virtual ~FSVolumeOperations() = default;

  virtual FSVolumeSupportedCapabilities supportedVolumeCapabilities() = 0;
  virtual FSStatFSResult volumeStatistics() = 0;
  virtual int64_t maximumLinkCount() = 0;
  virtual int64_t maximumNameLength() = 0;
  virtual bool restrictsOwnershipChanges() = 0;
  virtual bool truncatesLongNames() = 0;

  virtual void activateWithOptions(const FSTaskOptions& options, FSReply<FSActivateResult> reply) = 0;
  virtual void deactivateWithOptions(int options, FSStatusReply reply) = 0;
  virtual void mountWithOptions(const FSTaskOptions& options, FSStatusReply reply) = 0;
  virtual void unmount(std::function<void()> reply) = 0;
  virtual void synchronizeWithFlags(int flags, FSStatusReply reply) = 0;

  virtual void reclaimItem(const FSItemRef& item, FSStatusReply reply) = 0;
  virtual void lookupItemNamed(const FSFileName& name, const FSItemRef& directory,
                               FSReply<FSLookupItemResult> reply) = 0;
  virtual void createItemNamed(const FSFileName& name, FSItemType type, const FSItemRef& directory,
                               FSItemSetAttributesRequest& attributes,
                               FSReply<FSCreateItemResult> reply) = 0;
  virtual void createSymbolicLinkNamed(const FSFileName& name, const FSItemRef& directory,
                                       FSItemSetAttributesRequest& attributes,
                                       const FSFileName& contents,
                                       FSReply<FSCreateSymlinkResult> reply) = 0;
  virtual void createLinkToItem(const FSItemRef& item, const FSFileName& name,
                                const FSItemRef& directory, FSReply<FSFileName> reply) = 0;
  virtual void renameItem(const FSItemRef& item, const FSItemRef& sourceDirectory,
                          const FSFileName& sourceName, const FSFileName& destinationName,
                          const FSItemRef& destinationDirectory, const FSItemRef& overItem,
                          FSReply<FSRenameItemResult> reply) = 0;
  virtual void removeItem(const FSItemRef& item, const FSFileName& name, const FSItemRef& directory,
                          FSReply<FSRemoveItemResult> reply) = 0;
  virtual void getAttributes(const FSItemGetAttributesRequest& desired, const FSItemRef& item,
                             FSReply<FSGetAttributesResult> reply) = 0;
  virtual void setAttributes(FSItemSetAttributesRequest& newAttributes, const FSItemRef& item,
                             FSReply<FSSetAttributesResult> reply) = 0;
  // attributes is null when the enumeration wants no attributes. The packer
  // is valid until the reply handler has been called.
  virtual void enumerateDirectory(const FSItemRef& directory, FSDirectoryCookie cookie,
                                  FSDirectoryVerifier verifier,
                                  const FSItemGetAttributesRequest* attributes,
                                  FSDirectoryEntryPacker& packer,
                                  FSReply<FSEnumerateDirectoryResult> reply) = 0;
  virtual void readSymbolicLink(const FSItemRef& item, FSReply<FSReadSymlinkResult> reply) = 0;
};

// Open, close and the data-cache mode of open items.
class FSVolumeOpenCloseOperations {
 public:
  virtual ~FSVolumeOpenCloseOperations() = default;
  virtual void openItem(const FSItemRef& item, int modes, FSItemCacheMode cacheMode,
                        FSReply<FSOpenItemResult> reply) = 0;
  virtual void closeItem(const FSItemRef& item, std::function<void()> reply) = 0;
  virtual void upgradeItem(const FSItemRef& item, FSItemCacheMode cacheMode,
                           FSReply<FSUpgradeItemResult> reply) = 0;
};

// Reads and writes. The read's buffer and the write's data are valid until
// the reply handler has been called.
class FSVolumeReadWriteOperations {
 public:
  virtual ~FSVolumeReadWriteOperations() = default;
  virtual void readFromFile(const FSItemRef& item, int64_t offset, size_t length,
                            FSMutableFileDataBuffer& buffer, FSReply<FSReadFileResult> reply) = 0;
  virtual void writeContents(const Data& contents, const FSItemRef& item, int64_t offset,
                             FSReply<FSWriteFileResult> reply) = 0;
};

// Extended attributes. A name without a string form is passed as it came.
class FSVolumeXattrOperations {
 public:
  virtual ~FSVolumeXattrOperations() = default;
  virtual void getXattrNamed(const FSFileName& name, const FSItemRef& item,
                             FSReply<FSGetXattrResult> reply) = 0;
  // value is null when the caller passed none.
  virtual void setXattrNamed(const FSFileName& name, const Data* value, const FSItemRef& item,
                             int policy, FSReply<FSSetXattrResult> reply) = 0;
  virtual void listXattrsOfItem(const FSItemRef& item, FSReply<FSListXattrsResult> reply) = 0;
};

// Everything a volume of a unary file system answers.
class FSFullVolume : public FSVolume,
                     public FSVolumeOperations,
                     public FSVolumeOpenCloseOperations,
                     public FSVolumeReadWriteOperations,
                     public FSVolumeXattrOperations {
 public:
  using FSVolume::FSVolume;
};

}  // namespace vantrel::fskit
