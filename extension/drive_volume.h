// DriveVolume: the volume of one mounted drive. It answers the kit's volume
// operations by calls of the core's C interface, made on its concurrent
// `work` queue, and turns the core's change notices into kernel-cache
// invalidations on its serial `notices` queue.
//
// Its namespace has one level more than the core's: the volume's root is a
// synthetic read-only directory (inode 0) whose only entry "drive" is the
// core's root directory (inode 1).
//
// Every operation calls its reply handler exactly once: at once on the
// caller's thread for the argument errors and the answers that need no core
// call, else from its task on `work`.
//
// Locks: `lock` guards `items` and every Item's fields and the read-and-clear
// of `handle` in end(). It is never held together with the registry's
// volumesLock, and no core call or reply is made under it, except the reply
// of setXattrNamed, which is given while it is held (a reply handler must not
// call back into the volume on the same thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "extension/core.h"
#include "extension/item.h"
#include "extension/options.h"
#include "extension/platform/environment.h"
#include "extension/platform/queue.h"
#include "extension/platform/volume.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::extension {

class DriveVolume : public fskit::FSFullVolume, public std::enable_shared_from_this<DriveVolume> {
 public:
  // A volume in the unmounted state, with a random volume identifier and the
  // name "Vantrel Volume". It calls the core through `core`.
  static std::shared_ptr<DriveVolume> make(fskit::Environment env, std::shared_ptr<Core> core);
  ~DriveVolume() override;  // stops and joins both queues

  // Ends the core mount if one is open: leaves the registry, ends the calls
  // still waiting for the service, and unmounts, returning once the core has
  // closed the mount. Only the first of several calls unmounts. Blocks.
  void end();

  // Stops and joins both queues after letting what was queued run. For the
  // owner that drops the volume (unload); the queues start again if the
  // volume is used after it.
  void shutdown();

  // A change notice of the core: invalidates the item of `parent` (a name in
  // it changed) or else of `ino`, if the kit holds one. Returns at once.
  void notified(uint64_t parent, uint64_t ino);

  // The core's mount handle; 0 while no mount is open.
  uint64_t mountHandle() const { return handle_.load(); }
  const std::shared_ptr<Item>& root() const { return root_; }
  // The item the volume holds for an inode, if any.
  std::shared_ptr<Item> heldItem(uint64_t ino);
  // The mount's cache directory of the last activation ("" before one).
  std::string cacheDirectory();

  // fskit::FSVolumeOperations
  fskit::FSVolumeSupportedCapabilities supportedVolumeCapabilities() override;
  fskit::FSStatFSResult volumeStatistics() override;
  int64_t maximumLinkCount() override { return 1; }
  int64_t maximumNameLength() override { return 255; }
  bool restrictsOwnershipChanges() override { return false; }
  bool truncatesLongNames() override { return false; }
  void activateWithOptions(const fskit::FSTaskOptions& options,
                           fskit::FSReply<fskit::FSActivateResult> reply) override;
  void deactivateWithOptions(int options, fskit::FSStatusReply reply) override;
  void mountWithOptions(const fskit::FSTaskOptions& options, fskit::FSStatusReply reply) override;
  void unmount(std::function<void()> reply) override;
  void synchronizeWithFlags(int flags, fskit::FSStatusReply reply) override;
  void reclaimItem(const fskit::FSItemRef& item, fskit::FSStatusReply reply) override;
  void lookupItemNamed(const fskit::FSFileName& name, const fskit::FSItemRef& directory,
                       fskit::FSReply<fskit::FSLookupItemResult> reply) override;
  void createItemNamed(const fskit::FSFileName& name, fskit::FSItemType type,
                       const fskit::FSItemRef& directory,
                       fskit::FSItemSetAttributesRequest& attributes,
                       fskit::FSReply<fskit::FSCreateItemResult> reply) override;
  void createSymbolicLinkNamed(const fskit::FSFileName& name, const fskit::FSItemRef& directory,
                               fskit::FSItemSetAttributesRequest& attributes,
                               const fskit::FSFileName& contents,
                               fskit::FSReply<fskit::FSCreateSymlinkResult> reply) override;
  void createLinkToItem(const fskit::FSItemRef& item, const fskit::FSFileName& name,
                        const fskit::FSItemRef& directory,
                        fskit::FSReply<fskit::FSFileName> reply) override;
  void renameItem(const fskit::FSItemRef& item, const fskit::FSItemRef& sourceDirectory,
                  const fskit::FSFileName& sourceName, const fskit::FSFileName& destinationName,
                  const fskit::FSItemRef& destinationDirectory, const fskit::FSItemRef& overItem,
                  fskit::FSReply<fskit::FSRenameItemResult> reply) override;
  void removeItem(const fskit::FSItemRef& item, const fskit::FSFileName& name,
                  const fskit::FSItemRef& directory,
                  fskit::FSReply<fskit::FSRemoveItemResult> reply) override;
  void getAttributes(const fskit::FSItemGetAttributesRequest& desired, const fskit::FSItemRef& item,
                     fskit::FSReply<fskit::FSGetAttributesResult> reply) override;
  void setAttributes(fskit::FSItemSetAttributesRequest& newAttributes, const fskit::FSItemRef& item,
                     fskit::FSReply<fskit::FSSetAttributesResult> reply) override;
  void enumerateDirectory(const fskit::FSItemRef& directory, fskit::FSDirectoryCookie cookie,
                          fskit::FSDirectoryVerifier verifier,
                          const fskit::FSItemGetAttributesRequest* attributes,
                          fskit::FSDirectoryEntryPacker& packer,
                          fskit::FSReply<fskit::FSEnumerateDirectoryResult> reply) override;
  void readSymbolicLink(const fskit::FSItemRef& item,
                        fskit::FSReply<fskit::FSReadSymlinkResult> reply) override;

  // fskit::FSVolumeOpenCloseOperations
  void openItem(const fskit::FSItemRef& item, int modes, fskit::FSItemCacheMode cacheMode,
                fskit::FSReply<fskit::FSOpenItemResult> reply) override;
  void closeItem(const fskit::FSItemRef& item, std::function<void()> reply) override;
  void upgradeItem(const fskit::FSItemRef& item, fskit::FSItemCacheMode cacheMode,
                   fskit::FSReply<fskit::FSUpgradeItemResult> reply) override;

  // fskit::FSVolumeReadWriteOperations
  void readFromFile(const fskit::FSItemRef& item, int64_t offset, size_t length,
                    fskit::FSMutableFileDataBuffer& buffer,
                    fskit::FSReply<fskit::FSReadFileResult> reply) override;
  void writeContents(const fskit::Data& contents, const fskit::FSItemRef& item, int64_t offset,
                     fskit::FSReply<fskit::FSWriteFileResult> reply) override;

  // fskit::FSVolumeXattrOperations
  void getXattrNamed(const fskit::FSFileName& name, const fskit::FSItemRef& item,
                     fskit::FSReply<fskit::FSGetXattrResult> reply) override;
  void setXattrNamed(const fskit::FSFileName& name, const fskit::Data* value,
                     const fskit::FSItemRef& item, int policy,
                     fskit::FSReply<fskit::FSSetXattrResult> reply) override;
  void listXattrsOfItem(const fskit::FSItemRef& item,
                        fskit::FSReply<fskit::FSListXattrsResult> reply) override;

 private:
  DriveVolume(fskit::Environment env, std::shared_ptr<Core> core);

  // Runs body on `work`; when the queue refuses it (it is stopping), calls
  // refused instead, on this thread.
  void submit(std::function<void()> body, std::function<void()> refused);
  // The item for a core record found in directory `parent`, made or updated.
  std::shared_ptr<Item> item(const dc_attr& attr, uint64_t parent) EXCLUDES(lock_);
  // The item's attributes as the core has them now; nothing (and *err set)
  // when the core refuses.
  std::optional<fskit::FSItemAttributes> fresh(const Item& it, int* err = nullptr) EXCLUDES(lock_);
  fskit::FSItemAttributes rootAttrs() const;
  uint64_t parentOf(const Item& it) EXCLUDES(lock_);
  bool isDirectory(const Item& it) EXCLUDES(lock_);
  // The entries of a directory: the core's, or for the synthetic root its one
  // entry "drive". Returns the core's status.
  int list(const Item& dir, Listing* out);
  void mountTask(MountOptions opts, fskit::FSReply<fskit::FSActivateResult> reply);
  void invalidate(uint64_t key);

  // Immutable after construction.
  const fskit::Environment env_;
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<Item> root_;
  const int64_t started_;  // construction time, the synthetic root's times

  std::mutex lock_;  // see the top of the file; taken after no other lock
  std::map<uint64_t, std::shared_ptr<Item>> items_ GUARDED_BY(lock_);
  std::string cacheDir_ GUARDED_BY(lock_);

  // Stored by the mount task, exchanged for 0 by end() under lock_, loaded
  // by every other operation.
  std::atomic<uint64_t> handle_{0};

  // Self-synchronised.
  fskit::DispatchQueue work_;
  fskit::DispatchQueue notices_;
};

}  // namespace vantrel::extension
