/*
 * Serves one mounted volume by turning the kit's requests into calls on the core, keyed by inode
 * number and by the mount handle in handle_. Most operations check their arguments on the caller's
 * thread, then run on the concurrent work queue and reply from there; change notices go through a
 * serial queue. Activation stores the handle and end() takes it back, with zero meaning not
 * mounted. Inode 0 is a root made up here, whose single entry is the core's inode 1. lock_ guards
 * the item table and the items' changeable fields, and is released before calls to the core.
 */
#include "extension/drive_volume.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "extension/attributes.h"
#include "extension/identity.h"
#include "extension/log.h"
#include "extension/registry.h"

namespace vantrel::extension {

using namespace fskit;

namespace {

template <class T>
void fail(const FSReply<T>& reply, int err) {
  reply(std::nullopt, fs_errorForPOSIXError(err));
}

// Gives null for a null reference and for an item of another type alike, so callers need a single
// check before they use the result.
std::shared_ptr<Item> asItem(const FSItemRef& r) { return std::dynamic_pointer_cast<Item>(r); }

// Takes a C string the core allocated: its text, then frees it.
std::optional<std::string> take(char* s) {
  // Null stays distinct from an empty string: mountTask turns a null error into "unknown", while
  // an empty message would be kept as it is.
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  std::free(s);
  return out;
}

// The consumed bits of a create: mode, and ownership, which is the core's.
constexpr uint64_t kCreateConsumed = kAttrMode | kAttrUID | kAttrGID;

}  // namespace

// The methods call shared_from_this(), which needs a shared_ptr to own the volume from the start,
// so volumes are made here.
std::shared_ptr<DriveVolume> DriveVolume::make(Environment env, std::shared_ptr<Core> core) {
  return std::shared_ptr<DriveVolume>(new DriveVolume(std::move(env), std::move(core)));
}

// root_ has inode 0 and parent 0 and is not entered in items_. The division drops the fraction of
// the start time: 1700000000999999999 ns becomes 1700000000000000000. Tasks on the concurrent
// queue may overtake one another, so anything that depends on call order has to be settled before
// submit(); the serial queue keeps notices in order.
DriveVolume::DriveVolume(Environment env, std::shared_ptr<Core> core)
    : FSFullVolume(FSVolumeIdentifier{UUID::random()}, kDisplayName),
      env_(std::move(env)),
      core_(std::move(core)),
      root_(std::make_shared<Item>(0, 0, true)),
      // Whole seconds: the synthetic root's times carry no fraction.
      started_(env_.nowNanoseconds() / 1000000000 * 1000000000),
      work_(std::string(kIdentifier) + ".work", DispatchQueue::Kind::concurrent),
      notices_(std::string(kIdentifier) + ".notices", DispatchQueue::Kind::serial) {}

DriveVolume::~DriveVolume() { shutdown(); }

// Reached from the owner's unload and again from the destructor, so stopping a stopped queue has
// to be harmless. It does not close the core mount; that is the work of end().
void DriveVolume::shutdown() {
  work_.stop();
  notices_.stop();
}

// If the queue no longer takes work, refused runs at once on the caller's thread, so a request is
// answered either way. Bodies capture a shared pointer to the volume, which keeps it alive until
// they have run.
void DriveVolume::submit(std::function<void()> body, std::function<void()> refused) {
  if (!work_.async(std::move(body))) refused();
}

std::shared_ptr<Item> DriveVolume::heldItem(uint64_t ino) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = items_.find(ino);
  return it == items_.end() ? nullptr : it->second;
}

std::string DriveVolume::cacheDirectory() {
  std::lock_guard<std::mutex> l(lock_);
  return cacheDir_;
}

// Keeps one Item per inode, so that repeated lookups return the same object with its open state,
// cache mode and extended attributes. A known inode only has its parent and kind refreshed: if
// inode 9 was seen under directory 5 and is now found under 8, the same Item gets parent 8.
std::shared_ptr<Item> DriveVolume::item(const dc_attr& attr, uint64_t parent) {
  const bool dir = (attr.mode & S_IFMT) == S_IFDIR;
  std::lock_guard<std::mutex> l(lock_);
  // operator[] inserts a null slot for an unknown inode, and the else branch fills it before the
  // lock is released.
  std::shared_ptr<Item>& slot = items_[attr.ino];
  if (slot) {
    slot->parent = parent;
    slot->isDir = dir;
  } else {
    slot = std::make_shared<Item>(attr.ino, parent, dir);
  }
  return slot;
}

FSItemAttributes DriveVolume::rootAttrs() const {
  return rootAttributes(started_, env_.realUserID(), env_.realGroupID());
}

// The parent is rewritten by item() and renameItem while other tasks run, so it is read under
// lock_. The mutex is not recursive: do not call this, or fresh(), with lock_ held.
uint64_t DriveVolume::parentOf(const Item& it) {
  std::lock_guard<std::mutex> l(lock_);
  return it.parent;
}

bool DriveVolume::isDirectory(const Item& it) {
  std::lock_guard<std::mutex> l(lock_);
  return it.isDir;
}

// Reads an item's current attributes from the core, except for the root, which is answered locally
// and so cannot fail. On failure the result is empty and the core's error goes to err if the
// caller passed one; callers that pass none choose their own error number.
std::optional<FSItemAttributes> DriveVolume::fresh(const Item& it, int* err) {
  if (it.ino == 0) return rootAttrs();
  dc_attr a{};
  int e = core_->getattr(handle_.load(), it.ino, &a);
  if (e != 0) {
    if (err != nullptr) *err = e;
    return std::nullopt;
  }
  return attributes(a, parentOf(it));
}

// ---- Activation and teardown ----

void DriveVolume::activateWithOptions(const FSTaskOptions& options,
                                      FSReply<FSActivateResult> reply) {
  // Options are checked before anything is queued or created. mountTask relies on this: it
  // dereferences mountId(opts) and indexes "server" and "token" without testing them again.
  MountOptions opts = parse(options.taskOptions);
  if (opts.count("server") == 0 || opts.count("token") == 0) {
    frontLog().error("activate: no server or token in the mount's options");
    fail(reply, kEINVAL);
    return;
  }
  // The id names one directory below "mounts"; a value that would reach
  // outside it (or name "mounts" itself) is refused before anything is made.
  if (!mountId(opts)) {
    frontLog().error("activate: %{public}s", {std::string("the mount's id is not one path component")});
    fail(reply, kEINVAL);
    return;
  }
  auto self = shared_from_this();
  submit([self, opts = std::move(opts), reply] { self->mountTask(opts, reply); },
         [reply] { fail(reply, kEIO); });
}

// Runs on the work queue and takes the options by value, because operator[] needs a map that is
// not const. It ends in one of three ways: the handle is stored and the root item returned, a
// mount that came too late is closed with EBUSY, or the core's message is logged, written to a
// file and mapped to an error number.
void DriveVolume::mountTask(MountOptions opts, FSReply<FSActivateResult> reply) {
  std::vector<std::string> bases = env_.cachesDirectories();
  // The first caches directory is preferred and the temporary directory is the fallback. With base
  // "/c" and id "a" the mount's directory is "/c/mounts/a".
  const std::string base = bases.empty() ? env_.temporaryDirectory() : bases.front();
  const std::string dir = base + "/mounts/" + *mountId(opts);
  {
    std::lock_guard<std::mutex> l(lock_);
    // Set before the mount is tried, so cacheDirectory() also names the directory of an attempt
    // that failed, which is where the error file is written.
    cacheDir_ = dir;
  }
  // A failure is the core's to report: it mounts on this path or says why not.
  (void)createDirectoryWithIntermediates(dir);
  const std::string label = mountLabel(opts, env_.localizedHostName());
  const int64_t cache = cacheMiB(opts);
  uint64_t ends;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Remembers how many times end() has run so far; a different count after the mount call shows
    // that a deactivation came in between. With ends_ at 0 here and one end() during the mount,
    // the later comparison is 1 == 0 and the new mount is not kept.
    ends = ends_;
  }
  char* err = nullptr;
  // This call is made without lock_, so end() can run meanwhile instead of waiting for the mount.
  const uint64_t h = core_->mount(opts["server"].c_str(), opts["token"].c_str(), label.c_str(),
                                  dir.c_str(), static_cast<uint64_t>(cache), env_.realUserID(),
                                  env_.realGroupID(), notifyCallback, &err);
  if (h != 0) {
    std::free(err);
    // Entered before the handle is stored, so that an end() that takes the
    // handle always finds the entry to remove.
    registry::enter(h, shared_from_this());
    bool kept;
    {
      std::lock_guard<std::mutex> l(lock_);
      // A deactivation while the mount started, or another activation that
      // mounted first: this mount would outlive every end() (and keep its
      // cache directory locked), so it is closed at once.
      kept = ends_ == ends && handle_.load() == 0;
      // The comparison and the store share one hold of lock_, as do the exchange and the count in
      // end(). An end() therefore comes either before, and is seen in the count, or after, and
      // finds the handle.
      if (kept) handle_.store(h);
    }
    if (!kept) {
      // end() cannot clean up this mount, since its handle was not stored, so the registry entry
      // and the core mount are undone here.
      registry::remove(h);
      core_->unmount(h);
      frontLog().error("activate: %{public}s",
                       {std::string("the volume was deactivated or mounted again meanwhile")});
      fail(reply, kEBUSY);
      return;
    }
    frontLog().info("activate: mounted");
    reply(FSActivateResult{root_}, std::nullopt);
    return;
  }
  // take() both copies and frees the core's message, so err must not be used after this line.
  const std::string message = take(err).value_or("unknown");
  frontLog().error("activate: %{public}s", {message});
  (void)writeAtomically(dir + "/" + kMountErrorFile, message);
  fail(reply, mountErrorNumber(message));
}

// The teardown runs on the work queue, and a task there cannot join its own queue, so only the
// notices queue is stopped. If the work queue has already been stopped, the teardown runs on the
// caller's thread instead, and the reply is still success.
void DriveVolume::deactivateWithOptions(int, FSStatusReply reply) {
  auto self = shared_from_this();
  submit(
      [self, reply] {
        frontLog().info("deactivate");
        self->end();
        // No notice reaches the volume once it has left the registry; the
        // serial queue is joined here, the work queue by its owner.
        self->notices_.stop();
        reply(std::nullopt);
      },
      [self, reply] {
        frontLog().info("deactivate");
        self->end();
        reply(std::nullopt);
      });
}

// Neither this nor unmount() has anything to do: the core mount is opened by activation and closed
// by deactivation.
void DriveVolume::mountWithOptions(const FSTaskOptions&, FSStatusReply reply) { reply(std::nullopt); }

void DriveVolume::unmount(std::function<void()> reply) { reply(); }

// Closes the core mount once, however many callers arrive: exchange(0) hands the handle to the
// first, and the others see zero and return. Tasks that load the handle afterwards get zero.
void DriveVolume::end() {
  uint64_t h;
  {
    std::lock_guard<std::mutex> l(lock_);
    h = handle_.exchange(0);
    // Counted even when no handle is stored, because that is the case in which a mount may still
    // be under way and mountTask has to learn of the deactivation.
    ends_++;
  }
  if (h == 0) return;
  // The entry leaves the registry first, so that notices stop finding the volume before its handle
  // becomes invalid. The waits are ended before the unmount.
  registry::remove(h);
  core_->endWaits(h);
  core_->unmount(h);
}

// ---- Volume facts ----

FSVolumeSupportedCapabilities DriveVolume::supportedVolumeCapabilities() {
  FSVolumeSupportedCapabilities c;
  c.supportsPersistentObjectIDs = true;
  c.supportsSymbolicLinks = true;
  c.supports64BitObjectIDs = true;
  c.supports2TBFiles = true;
  c.supportsFastStatFS = true;
  c.caseFormat = 0;
  return c;
}

// Answers directly on the caller's thread. Without a mount the starting values stand: a block size
// of 4096 and zero for the other counts.
FSStatFSResult DriveVolume::volumeStatistics() {
  FSStatFSResult r;
  r.fileSystemTypeName = kFileSystemTypeName;
  uint64_t bsize = 4096, blocks = 0, bfree = 0, files = 0, ffree = 0;
  if (uint64_t h = handle_.load(); h != 0) {
    (void)core_->statfs(h, &bsize, &blocks, &bfree, &files, &ffree);
  }
  r.blockSize = bsize;
  r.ioSize = 1048576;
  r.totalBlocks = blocks;
  r.freeBlocks = bfree;
  // Free and available blocks are the same number here; no reserve is kept apart. With 100 blocks
  // and 30 free, both are 30 and 70 count as used.
  r.availableBlocks = bfree;
  // The core never reports more free blocks than blocks; a core that did
  // would not make the used count wrap.
  r.usedBlocks = blocks >= bfree ? blocks - bfree : 0;
  r.totalFiles = files;
  r.freeFiles = ffree;
  return r;
}

// ---- Items ----

void DriveVolume::reclaimItem(const FSItemRef& ref, FSStatusReply reply) {
  auto it = asItem(ref);
  if (!it || it->ino == 0) {
    reply(std::nullopt);
    return;
  }
  bool wasOpen;
  {
    std::lock_guard<std::mutex> l(lock_);
    auto e = items_.find(it->ino);
    // The table may by now hold a newer Item for the same inode, so the entry is erased only if it
    // is this very object.
    if (e != items_.end() && e->second == it) items_.erase(e);
    wasOpen = it->opened;
    // Cleared under the same lock that read it, so a closeItem for this object cannot close the
    // core's open a second time.
    it->opened = false;
  }
  if (wasOpen && handle_.load() != 0) {
    auto self = shared_from_this();
    const uint64_t ino = it->ino;
    // The close is not waited for; a refused submission loses it as a
    // failed close would.
    submit([self, ino] { (void)self->core_->close(self->handle_.load(), ino); }, [] {});
  }
  reply(std::nullopt);
}

// ---- Namespace ----

void DriveVolume::lookupItemNamed(const FSFileName& name, const FSItemRef& directory,
                                  FSReply<FSLookupItemResult> reply) {
  auto dir = asItem(directory);
  auto n = name.string();
  if (!dir || !n) return fail(reply, kEINVAL);
  auto self = shared_from_this();
  submit(
      [self, dir, n = *n, name, reply] {
        // Under the root only the name kDriveEntry exists, and it resolves to the core's inode 1
        // with parent 0; other names give ENOENT without asking the core. Elsewhere the core does
        // the lookup, and its error is passed on.
        dc_attr a{};
        int e;
        if (dir->ino != 0) {
          e = self->core_->lookup(self->handle_.load(), dir->ino, n.c_str(), &a);
        } else if (n == kDriveEntry) {
          e = self->core_->getattr(self->handle_.load(), 1, &a);
        } else {
          e = kENOENT;
        }
        if (e != 0) return fail(reply, e);
        auto it = self->item(a, dir->ino);
        reply(FSLookupItemResult{it, name, attributes(a, dir->ino)}, std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

void DriveVolume::createItemNamed(const FSFileName& name, FSItemType type,
                                  const FSItemRef& directory, FSItemSetAttributesRequest& attrs,
                                  FSReply<FSCreateItemResult> reply) {
  // Links have their own methods, so other types are refused. The root is made up here and has no
  // directory in the core to create in, hence EROFS for it.
  if (type != FSItemType::file && type != FSItemType::directory) return fail(reply, kENOTSUP);
  auto dir = asItem(directory);
  auto n = name.string();
  if (!dir || !n) return fail(reply, kEINVAL);
  if (dir->ino == 0) return fail(reply, kEROFS);
  const bool isDir = type == FSItemType::directory;
  // attrs is the caller's object and is not captured by the task, so the mode is read and the
  // consumed bits are written before submitting.
  const uint32_t mode = createMode(attrs, isDir);
  attrs.consumedAttributes = kCreateConsumed;
  auto self = shared_from_this();
  submit(
      [self, dir, n = *n, name, isDir, mode, reply] {
        dc_attr a{};
        // The fourth argument is the kind: 0 for a file, 1 for a directory, and 2 for the symbolic
        // links made by createSymbolicLinkNamed, which alone passes a target.
        int e = self->core_->create(self->handle_.load(), dir->ino, n.c_str(), isDir ? 1 : 0, mode,
                                    nullptr, &a);
        if (e != 0) return fail(reply, e);
        auto it = self->item(a, dir->ino);
        // Read after the create, so that the reply shows the directory with its new entry. A
        // failure here is reported as EIO although the core has already made the entry.
        auto dirAttrs = self->fresh(*dir);
        if (!dirAttrs) return fail(reply, kEIO);
        reply(FSCreateItemResult{it, name, attributes(a, dir->ino), *dirAttrs}, std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

void DriveVolume::createSymbolicLinkNamed(const FSFileName& name, const FSItemRef& directory,
                                          FSItemSetAttributesRequest& attrs,
                                          const FSFileName& contents,
                                          FSReply<FSCreateSymlinkResult> reply) {
  // The target must be readable as a string, just like the name; otherwise nothing is created and
  // the answer is EINVAL.
  auto target = contents.string();
  if (!target) return fail(reply, kEINVAL);
  auto dir = asItem(directory);
  auto n = name.string();
  if (!dir || !n) return fail(reply, kEINVAL);
  if (dir->ino == 0) return fail(reply, kEROFS);
  // The core makes every link 0120777; the mode is passed for form's sake.
  const uint32_t mode = createMode(attrs, false);
  attrs.consumedAttributes = kCreateConsumed;
  auto self = shared_from_this();
  submit(
      [self, dir, n = *n, name, target = *target, mode, reply] {
        dc_attr a{};
        // Kind 2 selects a link. target is the task's own copy, so its C string stays valid
        // throughout the call.
        int e = self->core_->create(self->handle_.load(), dir->ino, n.c_str(), 2, mode,
                                    target.c_str(), &a);
        if (e != 0) return fail(reply, e);
        auto it = self->item(a, dir->ino);
        auto dirAttrs = self->fresh(*dir);
        if (!dirAttrs) return fail(reply, kEIO);
        reply(FSCreateSymlinkResult{it, name, attributes(a, dir->ino), *dirAttrs}, std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

void DriveVolume::createLinkToItem(const FSItemRef&, const FSFileName&, const FSItemRef&,
                                   FSReply<FSFileName> reply) {
  fail(reply, kENOTSUP);
}

// Either directory being the root is refused, because the root's one entry is fixed. overItem may
// be null, which means that no item is being replaced.
void DriveVolume::renameItem(const FSItemRef& itemRef, const FSItemRef& sourceDirectory,
                             const FSFileName& sourceName, const FSFileName& destinationName,
                             const FSItemRef& destinationDirectory, const FSItemRef& overItem,
                             FSReply<FSRenameItemResult> reply) {
  auto it = asItem(itemRef);
  auto src = asItem(sourceDirectory);
  auto dst = asItem(destinationDirectory);
  auto from = sourceName.string();
  auto to = destinationName.string();
  if (!it || !src || !dst || !from || !to) return fail(reply, kEINVAL);
  if (src->ino == 0 || dst->ino == 0) return fail(reply, kEROFS);
  auto over = asItem(overItem);
  auto self = shared_from_this();
  submit(
      [self, it, src, dst, from = *from, to = *to, destinationName, over, reply] {
        std::optional<FSItemAttributes> replaced;
        if (over) {
          // The replaced item's attributes are fetched before the rename, while the core can still
          // give them, and its link count is then set to 0. If they cannot be read, the rename
          // goes ahead and the reply carries none.
          replaced = self->fresh(*over);
          if (replaced) replaced->setLinkCount(0);
        }
        int e = self->core_->rename(self->handle_.load(), src->ino, from.c_str(), dst->ino,
                                    to.c_str(), 0);
        if (e != 0) return fail(reply, e);
        {
          std::lock_guard<std::mutex> l(self->lock_);
          // Changed only once the core has succeeded, and before the item's attributes are read,
          // because fresh() reports this parent. Moving an item from directory 5 to 8 thus returns
          // attributes with parent 8.
          it->parent = dst->ino;
        }
        auto itemAttrs = self->fresh(*it);
        if (!itemAttrs) return fail(reply, kEIO);
        auto srcAttrs = self->fresh(*src);
        if (!srcAttrs) return fail(reply, kEIO);
        auto dstAttrs = self->fresh(*dst);
        if (!dstAttrs) return fail(reply, kEIO);
        reply(FSRenameItemResult{destinationName, *itemAttrs, *srcAttrs, *dstAttrs, replaced, 0},
              std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

void DriveVolume::removeItem(const FSItemRef& itemRef, const FSFileName& name,
                             const FSItemRef& directory, FSReply<FSRemoveItemResult> reply) {
  auto it = asItem(itemRef);
  auto dir = asItem(directory);
  auto n = name.string();
  if (!it || !dir || !n) return fail(reply, kEINVAL);
  if (dir->ino == 0) return fail(reply, kEROFS);
  auto self = shared_from_this();
  submit(
      [self, it, dir, n = *n, reply] {
        // The reply describes the removed item, so its attributes are taken while it still exists;
        // if that fails, nothing is removed and the answer is ENOENT. The Item itself stays in
        // items_ until the kit reclaims it.
        auto before = self->fresh(*it);
        if (!before) return fail(reply, kENOENT);
        // The last argument tells the core whether a directory (1) or something else (0) is to be
        // removed, taken from the kind last recorded for the item.
        int e = self->core_->remove(self->handle_.load(), dir->ino, n.c_str(),
                                    self->isDirectory(*it) ? 1 : 0);
        if (e != 0) return fail(reply, e);
        auto dirAttrs = self->fresh(*dir);
        if (!dirAttrs) return fail(reply, kEIO);
        before->setLinkCount(0);
        reply(FSRemoveItemResult{*before, *dirAttrs, 0}, std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

void DriveVolume::getAttributes(const FSItemGetAttributesRequest&, const FSItemRef& itemRef,
                                FSReply<FSGetAttributesResult> reply) {
  auto it = asItem(itemRef);
  if (!it) return fail(reply, kEINVAL);
  auto self = shared_from_this();
  submit(
      [self, it, reply] {
        // fresh() overwrites this value with the core's error, so the caller sees the real reason
        // rather than EIO.
        int e = kEIO;
        auto a = self->fresh(*it, &e);
        if (!a) return fail(reply, e);
        reply(FSGetAttributesResult{*a}, std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

void DriveVolume::setAttributes(FSItemSetAttributesRequest& request, const FSItemRef& itemRef,
                                FSReply<FSSetAttributesResult> reply) {
  auto it = asItem(itemRef);
  if (!it) return fail(reply, kEINVAL);
  // Requests on the root change nothing: they succeed and return its fixed attributes.
  if (it->ino == 0) {
    reply(FSSetAttributesResult{rootAttrs(), 0}, std::nullopt);
    return;
  }
  // The request belongs to the caller, so its values are copied out and the consumed bits reported
  // before the task is queued.
  const SetAttrArgs s = setAttrArgs(request);
  request.consumedAttributes = s.consumed;
  auto self = shared_from_this();
  submit(
      [self, it, s, reply] {
        dc_attr a{};
        const uint64_t h = self->handle_.load();
        // When no field is left to set, valid is 0 and the attributes are merely read, so the
        // reply is filled in either way.
        int e = s.valid != 0 ? self->core_->setattr(h, it->ino, s.valid, s.mode, s.uid, s.gid,
                                                    s.size, s.atime, s.mtime, &a)
                             : self->core_->getattr(h, it->ino, &a);
        if (e != 0) return fail(reply, e);
        reply(FSSetAttributesResult{attributes(a, self->parentOf(*it)), 0}, std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

void DriveVolume::readSymbolicLink(const FSItemRef& itemRef, FSReply<FSReadSymlinkResult> reply) {
  auto it = asItem(itemRef);
  if (!it || it->ino == 0) return fail(reply, kEINVAL);
  auto self = shared_from_this();
  submit(
      [self, it, reply] {
        char* text = nullptr;
        int e = self->core_->readlink(self->handle_.load(), it->ino, &text);
        // Taken before the error is checked, so that any text the core allocated is freed on the
        // failing path too.
        std::optional<std::string> target = take(text);
        if (e != 0) return fail(reply, e);
        if (!target) return fail(reply, kEIO);
        auto a = self->fresh(*it);
        if (!a) return fail(reply, kEIO);
        reply(FSReadSymlinkResult{FSFileName(repairUTF8(*target)), *a}, std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

// ---- Enumeration ----

int DriveVolume::list(const Item& dir, Listing* out) {
  const uint64_t h = handle_.load();
  if (dir.ino == 0) {
    dc_attr a{};
    int e = core_->getattr(h, 1, &a);
    if (e == 0) out->push_back(ListEntry{kDriveEntry, a});
    return e;
  }
  char* buf = nullptr;
  uint64_t len = 0;
  int e = core_->readdir(h, dir.ino, &buf, &len);
  if (e == 0) *out = decodeEntries(buf, static_cast<size_t>(len));
  std::free(buf);
  return e;
}

// Lists a directory over one or more calls. A cookie of 0 starts afresh with a new listing from
// the core; a later cookie goes on from the listing kept on the item, so that positions keep their
// meaning between calls even if the directory changes.
void DriveVolume::enumerateDirectory(const FSItemRef& directory, FSDirectoryCookie cookie,
                                     FSDirectoryVerifier, const FSItemGetAttributesRequest* attrs,
                                     FSDirectoryEntryPacker& packer,
                                     FSReply<FSEnumerateDirectoryResult> reply) {
  auto dir = asItem(directory);
  if (!dir || !isDirectory(*dir)) return fail(reply, kENOTDIR);
  const bool withAttributes = attrs != nullptr;
  auto self = shared_from_this();
  // The packer lives until the reply; the task holds a pointer to it.
  FSDirectoryEntryPacker* p = &packer;
  submit(
      [self, dir, cookie, withAttributes, p, reply] {
        std::shared_ptr<const Listing> entries;
        uint64_t parent;
        {
          std::lock_guard<std::mutex> l(self->lock_);
          // Copying the shared pointer keeps this listing alive and unchanged while rows are
          // packed without the lock, even if another enumeration replaces the one on the item.
          entries = dir->listing;
          parent = dir->parent;
        }
        // A nonzero cookie also reloads when no listing is kept or the kept one is empty. For
        // example, cookie 40 with a listing in place makes no readdir call, but with none in place
        // it reads the directory again and continues at 40.
        if (cookie == 0 || !entries || entries->empty()) {
          auto fresh = std::make_shared<Listing>();
          int e = self->list(*dir, fresh.get());
          if (e != 0) return fail(reply, e);
          entries = std::move(fresh);
          std::lock_guard<std::mutex> l(self->lock_);
          dir->listing = entries;
        }
        if (packRows(Rows(entries, dir->ino, parent, withAttributes), cookie, *p)) {
          std::lock_guard<std::mutex> l(self->lock_);
          // Only this enumeration's listing: another one may have refilled it.
          if (dir->listing == entries) dir->listing = nullptr;
        }
        // The verifier is derived from the directory's modification time. It stays empty for the
        // root, and also when getattr fails, which does not fail the enumeration.
        std::optional<int64_t> mtime;
        if (dir->ino != 0) {
          dc_attr a{};
          if (self->core_->getattr(self->handle_.load(), dir->ino, &a) == 0) mtime = a.mtime;
        }
        reply(FSEnumerateDirectoryResult{verifierFor(mtime)}, std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

// ---- File input and output ----

void DriveVolume::openItem(const FSItemRef& itemRef, int, FSItemCacheMode cacheMode,
                           FSReply<FSOpenItemResult> reply) {
  auto it = asItem(itemRef);
  if (!it) return fail(reply, kEINVAL);
  auto self = shared_from_this();
  // Whether this open takes the core's open is decided now, in the order of
  // the calls, not when the work queue runs the task: the queue runs tasks
  // in any order, and a close submitted just before this open could run
  // after it, leaving the item open here with no open in the core (its next
  // flush would hand nothing to write-back). The core counts its opens, so
  // a close and an open of the core that run the other way round still
  // balance, and the close still flushes.
  bool openCore = false;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Only the first open of a file reaches the core. Further opens while opened is set just
    // record their cache mode, and neither directories nor the root are opened in the core at all.
    if (!it->opened && it->ino != 0 && !it->isDir) {
      it->opened = true;
      openCore = true;
    }
  }
  auto body = [self, it, cacheMode, openCore, reply] {
    if (openCore) {
      int e = self->core_->open(self->handle_.load(), it->ino);
      if (e != 0) {
        {
          std::lock_guard<std::mutex> l(self->lock_);
          // The flag was set ahead of the core's answer, so a failed open has to clear it;
          // otherwise the next open would skip the core.
          it->opened = false;
        }
        return fail(reply, e);
      }
    }
    // Coherency is 1 for any nonzero cache mode and 0 for none. Both values are kept on the item
    // because invalidate() passes them back to the kit.
    const FSKernelCacheCoherency granted = cacheMode != 0 ? 1 : 0;
    {
      std::lock_guard<std::mutex> l(self->lock_);
      it->cacheMode = cacheMode;
      it->coherency = granted;
    }
    reply(FSOpenItemResult{granted}, std::nullopt);
  };
  submit(body, [self, it, openCore, reply] {
    if (openCore) {
      std::lock_guard<std::mutex> l(self->lock_);
      it->opened = false;
    }
    fail(reply, kEIO);
  });
}

// Cannot report an error: the reply takes no argument, and the result of the core's close is
// dropped. The cache mode and coherency go back to 0 along with the open flag.
void DriveVolume::closeItem(const FSItemRef& itemRef, std::function<void()> reply) {
  auto it = asItem(itemRef);
  if (!it) {
    reply();
    return;
  }
  auto self = shared_from_this();
  // Decided in the order of the calls, as an open's is (openItem).
  bool wasOpen;
  {
    std::lock_guard<std::mutex> l(lock_);
    wasOpen = it->opened;
    it->opened = false;
    it->cacheMode = 0;
    it->coherency = 0;
  }
  auto body = [self, it, wasOpen, reply] {
    // The handle is loaded once, so the test and the close use the same value. After end() it is
    // zero and the core is not called.
    if (const uint64_t h = self->handle_.load(); wasOpen && h != 0) (void)self->core_->close(h, it->ino);
    reply();
  };
  // A close the queue refuses still ends the open: it is run here.
  submit(body, body);
}

// Changes the recorded cache mode only, so it needs neither the core nor the work queue. A cache
// mode of 2 grants coherency 1, and 0 grants 0.
void DriveVolume::upgradeItem(const FSItemRef& itemRef, FSItemCacheMode cacheMode,
                              FSReply<FSUpgradeItemResult> reply) {
  auto it = asItem(itemRef);
  if (!it) return fail(reply, kEINVAL);
  const FSKernelCacheCoherency granted = cacheMode != 0 ? 1 : 0;
  {
    std::lock_guard<std::mutex> l(lock_);
    it->cacheMode = cacheMode;
    it->coherency = granted;
  }
  reply(FSUpgradeItemResult{granted}, std::nullopt);
}

void DriveVolume::readFromFile(const FSItemRef& itemRef, int64_t offset, size_t length,
                               FSMutableFileDataBuffer& buffer, FSReply<FSReadFileResult> reply) {
  auto it = asItem(itemRef);
  if (!it || it->ino == 0) return fail(reply, kEINVAL);
  auto self = shared_from_this();
  FSMutableFileDataBuffer* b = &buffer;  // lives until the reply
  submit(
      [self, it, offset, length, b, reply] {
        int64_t got = 0;
        int e = b->withUnsafeMutableBytes([&](void* start, size_t room) {
          // Limits the read to the smaller of the request and the buffer: a length of 65536 with
          // room for 4096 reads 4096. The reply gives the count the core reports in got, which may
          // be smaller still.
          const size_t count = std::min(length, room);
          return self->core_->read(self->handle_.load(), it->ino, static_cast<uint64_t>(offset),
                                   start, static_cast<int64_t>(count), &got);
        });
        if (e != 0) return fail(reply, e);
        // Read after the data, so the attributes in the reply are at least as recent as the bytes.
        auto a = self->fresh(*it);
        if (!a) return fail(reply, kEIO);
        reply(FSReadFileResult{static_cast<size_t>(got), *a}, std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

void DriveVolume::writeContents(const Data& contents, const FSItemRef& itemRef, int64_t offset,
                                FSReply<FSWriteFileResult> reply) {
  auto it = asItem(itemRef);
  if (!it || it->ino == 0) return fail(reply, kEINVAL);
  auto self = shared_from_this();
  const Data* data = &contents;  // lives until the reply; never copied
  submit(
      [self, it, offset, data, reply] {
        // The core reports only success or an error, with no count of bytes written, so success is
        // answered with the full size of the data.
        int e = self->core_->write(self->handle_.load(), it->ino, static_cast<uint64_t>(offset),
                                   data->data(), static_cast<int64_t>(data->size()));
        if (e != 0) return fail(reply, e);
        auto a = self->fresh(*it);
        if (!a) return fail(reply, kEIO);
        reply(FSWriteFileResult{data->size(), *a, 0}, std::nullopt);
      },
      [reply] { fail(reply, kEIO); });
}

void DriveVolume::synchronizeWithFlags(int, FSStatusReply reply) {
  auto self = shared_from_this();
  submit(
      [self, reply] {
        // Without a mount there is nothing to flush, and the request succeeds.
        if (const uint64_t h = self->handle_.load(); h != 0) {
          int e = self->core_->fsync(h, 0);
          if (e != 0) return reply(fs_errorForPOSIXError(e));
        }
        reply(std::nullopt);
      },
      [reply] { reply(fs_errorForPOSIXError(kEIO)); });
}

// ---- Extended attributes ----

void DriveVolume::getXattrNamed(const FSFileName& name, const FSItemRef& itemRef,
                                FSReply<FSGetXattrResult> reply) {
  auto it = asItem(itemRef);
  auto n = name.string();
  if (!it || !n) return fail(reply, kEINVAL);
  const bool status = *n == statusXattrName();
  if (it->ino == 0 && (status || *n == conflictsXattrName())) {
    auto self = shared_from_this();
    submit(
        [self, status, reply] {
          const uint64_t h = self->handle_.load();
          if (h == 0) return fail(reply, kEIO);
          auto text = take(status ? self->core_->status(h) : self->core_->conflicts(h));
          if (!text) return fail(reply, kEIO);
          reply(FSGetXattrResult{std::move(*text)}, std::nullopt);
        },
        [reply] { fail(reply, kEIO); });
    return;
  }
  // The optional tells a stored empty value from a missing one; only the missing one gives
  // ENOATTR.
  std::optional<std::string> value;
  {
    std::lock_guard<std::mutex> l(lock_);
    auto e = it->xattrs.find(*n);
    if (e != it->xattrs.end()) value = e->second;
  }
  if (!value) return fail(reply, kENOATTR);
  reply(FSGetXattrResult{std::move(*value)}, std::nullopt);
}

void DriveVolume::setXattrNamed(const FSFileName& name, const Data* value, const FSItemRef& itemRef,
                                int policy, FSReply<FSSetXattrResult> reply) {
  auto it = asItem(itemRef);
  auto n = name.string();
  if (!it || !n) return fail(reply, kEINVAL);
  // The reply is given under the lock, so that two sets of one name answer in
  // the order they took effect.
  std::lock_guard<std::mutex> l(lock_);
  int e = applySet(it->xattrs, *n, value, policy);
  if (e != 0) return fail(reply, e);
  reply(FSSetXattrResult{0}, std::nullopt);
}

// Lists just the names stored in the item's map. The two names that the core answers on the root
// are not added here.
void DriveVolume::listXattrsOfItem(const FSItemRef& itemRef, FSReply<FSListXattrsResult> reply) {
  auto it = asItem(itemRef);
  if (!it) return fail(reply, kEINVAL);
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> l(lock_);
    names = sortedNames(it->xattrs);
  }
  FSListXattrsResult r;
  for (auto& s : names) r.names.emplace_back(std::move(s));
  reply(std::move(r), std::nullopt);
}

// ---- Change notices ----

void DriveVolume::notified(uint64_t parent, uint64_t ino) {
  auto self = shared_from_this();
  const uint64_t key = parent != 0 ? parent : ino;
  (void)notices_.async([self, key] { self->invalidate(key); });
}

// An inode with no Item in the table is skipped. For others, the cache mode and coherency are
// copied under the lock and the kit is called after its release, with the shared pointer keeping
// the item alive if it is reclaimed meanwhile. The recorded values are passed back unchanged, and
// a failure is only logged.
void DriveVolume::invalidate(uint64_t key) {
  std::shared_ptr<Item> it;
  FSItemCacheMode mode;
  FSKernelCacheCoherency coherency;
  {
    std::lock_guard<std::mutex> l(lock_);
    auto e = items_.find(key);
    if (e == items_.end()) return;
    it = e->second;
    mode = it->cacheMode;
    coherency = it->coherency;
  }
  if (FSErrorRef err = setCacheStateForItem(it, mode, coherency, kFSKernelCacheInvalidate)) {
    frontLog().debug("invalidate %llu: %{public}s", {it->ino, err->description()});
  }
}

}  // namespace vantrel::extension
