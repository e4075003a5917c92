/*
 * Sends requests to a file system and its volume and turns their reply callbacks into results a
 * test can wait for. Each request gets a Pending from track, which also enters it in issued_; the
 * handler stores the outcome and wakes the waiter, and checkReplies later audits the call counts.
 * A successful load sets the volume the other operations use, and activate sets the root that walk
 * starts from, so tests call them in that order. Replies and cache changes may arrive on other
 * threads, so the counts, the recorded changes and issued_ each sit behind a mutex.
 */
#include "extension/host/test_host.h"

namespace vantrel::fskit::host {

// ---- Tracked ----

int Tracked::calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

// Returns at once if the reply has already run, so a volume that replies inside the request itself
// works too.
void Tracked::wait() {
  std::unique_lock<std::mutex> l(mu_);
  while (calls_ == 0) repliedCond_.wait(l);
}

// A second call raises the count but leaves the first outcome alone. That is why get() can copy
// the outcome without the lock once wait() has returned.
void Tracked::called(const std::function<void()>& store) {
  std::lock_guard<std::mutex> l(mu_);
  if (++calls_ == 1) {
    // Runs under mu_, which is not recursive: store must not call back into this object.
    store();
    repliedCond_.notify_all();
  }
}

// ---- KernelCacheRecorder ----

FSErrorRef KernelCacheRecorder::setCacheState(const FSItemRef& item, FSItemCacheMode mode,
                                              FSKernelCacheCoherency coherency,
                                              FSKernelCacheAction action) {
  std::lock_guard<std::mutex> l(mu_);
  // Recorded before the refusal is looked at, so a refused change also shows up in taken() and
  // wakes waitFor.
  seen_.push_back(Invalidation{item, mode, coherency, action});
  changedCond_.notify_all();
  if (refuse_ != 0) {
    int e = refuse_;
    // One refusal per refuseNext: the change after this one succeeds again.
    refuse_ = 0;
    return fs_errorForPOSIXError(e);
  }
  return std::nullopt;
}

std::vector<Invalidation> KernelCacheRecorder::taken() {
  // Hands out a copy. The record is not cleared, so its size now can serve as the mark from which
  // a test looks for newer changes.
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

// pred runs with mu_ held and must not call taken() or refuseNext(), which would deadlock. It is
// given the whole history, so changes from before the call count too unless pred skips them.
void KernelCacheRecorder::waitFor(const std::function<bool(const std::vector<Invalidation>&)>& pred) {
  std::unique_lock<std::mutex> l(mu_);
  while (!pred(seen_)) changedCond_.wait(l);
}

// Replaces a refusal still pending; 0 cancels it.
void KernelCacheRecorder::refuseNext(int err) {
  std::lock_guard<std::mutex> l(mu_);
  refuse_ = err;
}

// ---- BufferPacker ----

size_t BufferPacker::cost(size_t nameLen, bool withAttributes) {
  // A directory entry's fixed part (identifier, cookie, lengths, type), the
  // name with its terminator, padded to 8; an attribute record beside it.
  size_t n = (24 + nameLen + 1 + 7) & ~size_t{7};
  // A 5-byte name costs 24 + 5 + 1 = 30, rounded up to 32, or 192 with attributes.
  return withAttributes ? n + 160 : n;
}

bool BufferPacker::packEntryWithName(const FSFileName& name, FSItemType type, uint64_t itemID,
                                     FSDirectoryCookie nextCookie,
                                     const FSItemAttributes* attributes) {
  const size_t c = cost(name.data().size(), attributes != nullptr);
  // A refused entry changes nothing, so it can be offered again in the next batch. An exact fit is
  // taken: 64 bytes of room hold two entries of 32, and the third is refused.
  if (used_ + c > room_) return false;
  used_ += c;
  // The name and attributes are copied because the caller's objects need not outlive the call.
  PackedEntry e{name.data(), type, itemID, nextCookie, std::nullopt};
  if (attributes != nullptr) e.attributes = *attributes;
  entries.push_back(std::move(e));
  return true;
}

// ---- TestHost ----

TestHost::TestHost(std::shared_ptr<FSUnaryFileSystem> base,
                   std::shared_ptr<FSUnaryFileSystemOperations> fs)
    : base_(std::move(base)), fs_(std::move(fs)) {}

// Sends no requests: a test that wants the volume deactivated and unloaded has to ask for it
// first.
TestHost::~TestHost() = default;

std::shared_ptr<Pending<bool>> TestHost::trackStatus(std::string what) {
  return track<bool>(std::move(what));
}

// Bridges a reply that carries just an error to a Pending<bool>. Success is stored as true because
// Outcome::ok() needs a value as well as no error.
FSStatusReply TestHost::statusHandler(std::shared_ptr<Pending<bool>> p) {
  auto h = Pending<bool>::handler(p);
  return [h](FSErrorRef e) { h(e ? std::nullopt : std::optional<bool>(true), e); };
}

Outcome<FSProbeResult> TestHost::probe(const std::shared_ptr<FSResource>& r) {
  // Tracked before the request is sent, so a handler that does not run still appears in
  // checkReplies, with 0 calls.
  auto p = track<FSProbeResult>("probe");
  fs_->probeResource(r, Pending<FSProbeResult>::handler(p));
  return p->get();
}

Outcome<FSProbeResult> TestHost::probe(const std::string& url) {
  return probe(std::make_shared<FSGenericURLResource>(URL(url)));
}

Outcome<std::shared_ptr<FSFullVolume>> TestHost::load(const std::shared_ptr<FSResource>& r) {
  auto p = track<std::shared_ptr<FSFullVolume>>("load");
  fs_->loadResource(r, FSTaskOptions{}, Pending<std::shared_ptr<FSFullVolume>>::handler(p));
  auto o = p->get();
  // A failed load, or one that replies with a null volume, leaves the earlier resource, volume and
  // root in place.
  if (o.ok() && *o.result) {
    resource_ = r;
    volume_ = *o.result;
    // Installed before the activation, so changes the volume asks for from then on are recorded.
    // The same recorder serves later loads, and its history runs on across them.
    volume_->setKernelCache(kernel_);
    // An old root belongs to the previous volume; it stays null until activate succeeds.
    root_ = nullptr;
  }
  return o;
}

Outcome<std::shared_ptr<FSFullVolume>> TestHost::load(const std::string& url) {
  return load(std::make_shared<FSGenericURLResource>(URL(url)));
}

Status TestHost::unload() {
  auto p = trackStatus("unload");
  fs_->unloadResource(resource_, FSTaskOptions{}, statusHandler(p));
  auto o = p->get();
  // Dropped whether or not the unload succeeded, so volume requests need a new load first.
  // resource_ keeps its value.
  volume_ = nullptr;
  root_ = nullptr;
  return o;
}

Outcome<FSActivateResult> TestHost::activate(const std::vector<std::string>& options) {
  auto p = track<FSActivateResult>("activate");
  volume_->activateWithOptions(FSTaskOptions{options}, Pending<FSActivateResult>::handler(p));
  auto o = p->get();
  // A failed activation leaves root_ as it was, which is null after a fresh load.
  if (o.ok()) root_ = o.result->rootItem;
  return o;
}

// volume_ and root_ stay set, so requests sent afterwards still reach the deactivated volume.
Status TestHost::deactivate() {
  auto p = trackStatus("deactivate");
  volume_->deactivateWithOptions(0, statusHandler(p));
  return p->get();
}

Status TestHost::mount() {
  auto p = trackStatus("mount");
  volume_->mountWithOptions(FSTaskOptions{}, statusHandler(p));
  return p->get();
}

Status TestHost::unmount() {
  auto p = trackStatus("unmount");
  auto h = statusHandler(p);
  // The volume's unmount reply has no arguments, so it can report no error: the returned status is
  // ok as soon as the reply runs.
  volume_->unmount([h] { h(std::nullopt); });
  return p->get();
}

Outcome<FSLookupItemResult> TestHost::lookup(const FSItemRef& dir, const std::string& name) {
  auto p = track<FSLookupItemResult>("lookup " + name);
  volume_->lookupItemNamed(FSFileName(name), dir, Pending<FSLookupItemResult>::handler(p));
  return p->get();
}

// Looks up one name at a time. For "drive/a", j is 5 and "drive" is looked up, then i is 6, j
// becomes 7 and "a" is looked up in the result. Empty names are skipped, so "/drive//a/" gives the
// same item, and an empty path gives the root without a lookup.
FSItemRef TestHost::walk(const std::string& path, int* err) {
  FSItemRef at = root_;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      auto o = lookup(at, path.substr(i, j - i));
      if (!o.ok()) {
        if (err != nullptr) *err = o.err();
        return nullptr;
      }
      at = o.result->item;
    }
    // Steps over the slash; after the last name this goes past the end and stops the loop.
    i = j + 1;
  }
  if (err != nullptr) *err = 0;
  return at;
}

Outcome<FSCreateItemResult> TestHost::create(const FSItemRef& dir, const std::string& name,
                                             FSItemType type, std::optional<uint32_t> mode,
                                             uint64_t* consumed) {
  auto p = track<FSCreateItemResult>("create " + name);
  auto req = std::make_shared<FSItemSetAttributesRequest>();
  if (mode) req->setMode(*mode);
  // The volume is passed a reference to the request, so the request has to live as long as the
  // handler does.
  p->keep = req;
  volume_->createItemNamed(FSFileName(name), type, dir, *req, Pending<FSCreateItemResult>::handler(p));
  auto o = p->get();
  // Read after the reply, when the volume has finished marking attributes, and filled in for a
  // failed create too.
  if (consumed != nullptr) *consumed = req->consumedAttributes;
  return o;
}

Outcome<FSCreateSymlinkResult> TestHost::symlink(const FSItemRef& dir, const std::string& name,
                                                 const std::string& target) {
  auto p = track<FSCreateSymlinkResult>("symlink " + name);
  auto req = std::make_shared<FSItemSetAttributesRequest>();
  p->keep = req;
  volume_->createSymbolicLinkNamed(FSFileName(name), dir, *req, FSFileName(target),
                                   Pending<FSCreateSymlinkResult>::handler(p));
  return p->get();
}

Outcome<FSFileName> TestHost::link(const FSItemRef& item, const FSItemRef& dir,
                                   const std::string& name) {
  auto p = track<FSFileName>("link " + name);
  volume_->createLinkToItem(item, FSFileName(name), dir, Pending<FSFileName>::handler(p));
  return p->get();
}

Outcome<FSRenameItemResult> TestHost::rename(const FSItemRef& item, const FSItemRef& from,
                                             const std::string& name, const FSItemRef& to,
                                             const std::string& newName, const FSItemRef& over) {
  auto p = track<FSRenameItemResult>("rename " + name);
  // The volume takes both names before the target directory, unlike this wrapper, which pairs each
  // directory with its name.
  volume_->renameItem(item, from, FSFileName(name), FSFileName(newName), to, over,
                      Pending<FSRenameItemResult>::handler(p));
  return p->get();
}

Outcome<FSRemoveItemResult> TestHost::remove(const FSItemRef& item, const FSItemRef& dir,
                                             const std::string& name) {
  auto p = track<FSRemoveItemResult>("remove " + name);
  volume_->removeItem(item, FSFileName(name), dir, Pending<FSRemoveItemResult>::handler(p));
  return p->get();
}

Outcome<FSGetAttributesResult> TestHost::getattr(const FSItemRef& item) {
  auto p = track<FSGetAttributesResult>("getattr");
  // All bits set: asks for every attribute.
  volume_->getAttributes(FSItemGetAttributesRequest{~uint64_t{0}}, item,
                         Pending<FSGetAttributesResult>::handler(p));
  return p->get();
}

Outcome<FSSetAttributesResult> TestHost::setattr(const FSItemRef& item,
                                                 const FSItemSetAttributesRequest& r,
                                                 uint64_t* consumed) {
  auto p = track<FSSetAttributesResult>("setattr");
  // A copy of the caller's request, so the volume's consumed marks land here and r stays
  // unchanged.
  auto req = std::make_shared<FSItemSetAttributesRequest>(r);
  p->keep = req;
  volume_->setAttributes(*req, item, Pending<FSSetAttributesResult>::handler(p));
  auto o = p->get();
  if (consumed != nullptr) *consumed = req->consumedAttributes;
  return o;
}

Outcome<FSReadSymlinkResult> TestHost::readlink(const FSItemRef& item) {
  auto p = track<FSReadSymlinkResult>("readlink");
  volume_->readSymbolicLink(item, Pending<FSReadSymlinkResult>::handler(p));
  return p->get();
}

Batch TestHost::enumerate(const FSItemRef& dir, FSDirectoryCookie cookie, size_t room,
                          bool withAttributes) {
  auto p = track<FSEnumerateDirectoryResult>("enumerate");
  auto packer = std::make_shared<BufferPacker>(room);
  p->keep = packer;
  // A local is enough here, as p->get() below does not return before the reply has run. The packer
  // is shared instead and kept with the handler.
  FSItemGetAttributesRequest want{~uint64_t{0}};
  volume_->enumerateDirectory(dir, cookie, 0, withAttributes ? &want : nullptr, *packer,
                              Pending<FSEnumerateDirectoryResult>::handler(p));
  auto o = p->get();
  Batch b;
  // Copied on failure as well: entries packed before an error are still in the batch, while the
  // verifier stays 0.
  b.entries = packer->entries;
  b.err = o.err();
  if (o.ok()) b.verifier = o.result->verifier;
  return b;
}

// The room must fit the directory's longest entry. An empty batch without an error ends the
// listing, whether the directory is exhausted or the next entry did not fit.
std::vector<PackedEntry> TestHost::readdir(const FSItemRef& dir, size_t room, bool withAttributes,
                                           int* err) {
  std::vector<PackedEntry> all;
  FSDirectoryCookie cookie = 0;
  for (;;) {
    Batch b = enumerate(dir, cookie, room, withAttributes);
    if (b.err != 0) {
      if (err != nullptr) *err = b.err;
      // The entries of the batches before the error are still returned, so callers need err to
      // tell a partial listing from a full one.
      return all;
    }
    if (b.entries.empty()) break;
    // Resumes behind the last entry that was packed, so one refused for lack of room comes first
    // in the next batch.
    cookie = b.entries.back().nextCookie;
    for (auto& e : b.entries) all.push_back(std::move(e));
  }
  if (err != nullptr) *err = 0;
  return all;
}

// Does not wait, so several opens can be in flight. A caller may drop the Pending: the handler and
// issued_ hold it as well.
std::shared_ptr<Pending<FSOpenItemResult>> TestHost::startOpen(const FSItemRef& item,
                                                                FSItemCacheMode mode) {
  auto p = track<FSOpenItemResult>("open");
  volume_->openItem(item, 0, mode, Pending<FSOpenItemResult>::handler(p));
  return p;
}

Outcome<FSOpenItemResult> TestHost::open(const FSItemRef& item, FSItemCacheMode mode) {
  return startOpen(item, mode)->get();
}

void TestHost::close(const FSItemRef& item) {
  auto p = trackStatus("close");
  auto h = statusHandler(p);
  volume_->closeItem(item, [h] { h(std::nullopt); });
  p->wait();
}

Outcome<FSUpgradeItemResult> TestHost::upgrade(const FSItemRef& item, FSItemCacheMode mode) {
  auto p = track<FSUpgradeItemResult>("upgrade");
  volume_->upgradeItem(item, mode, Pending<FSUpgradeItemResult>::handler(p));
  return p->get();
}

namespace {
// The buffer points into bytes, so bytes must be declared first, and the object must stay where it
// was built; a copy or move would leave the pointer aimed at the old string. No room gives a null
// pointer.
struct ReadSpace {
  std::string bytes;
  FSMutableFileDataBuffer buffer;
  explicit ReadSpace(size_t room)
      : bytes(room, '\0'), buffer(room == 0 ? nullptr : bytes.data(), room) {}
};
}  // namespace

std::shared_ptr<Pending<FSReadFileResult>> TestHost::startRead(const FSItemRef& item,
                                                                int64_t offset, size_t len) {
  auto p = track<FSReadFileResult>("read");
  auto space = std::make_shared<ReadSpace>(len);
  // The volume may write into the buffer until it replies, long after this method has returned.
  p->keep = space;
  volume_->readFromFile(item, offset, len, space->buffer, Pending<FSReadFileResult>::handler(p));
  return p;
}

Outcome<FSReadFileResult> TestHost::read(const FSItemRef& item, int64_t offset, size_t len,
                                         std::string* data, std::optional<size_t> room) {
  auto p = track<FSReadFileResult>("read");
  // Room may differ from len, which lets a test offer a buffer smaller or larger than the length
  // it asks for.
  auto space = std::make_shared<ReadSpace>(room.value_or(len));
  p->keep = space;
  volume_->readFromFile(item, offset, len, space->buffer, Pending<FSReadFileResult>::handler(p));
  auto o = p->get();
  // Cuts the zero-filled space down to the bytes reported: 100 asked and 26 read gives a string of
  // 26. After an error *data is emptied, so no earlier content remains in it.
  if (data != nullptr) {
    *data = o.ok() ? space->bytes.substr(0, o.result->bytesRead) : std::string();
  }
  return o;
}

Outcome<FSWriteFileResult> TestHost::write(const FSItemRef& item, int64_t offset, std::string data) {
  auto p = track<FSWriteFileResult>("write");
  auto d = std::make_shared<Data>(std::move(data));
  // writeContents is given a reference to the data, which therefore stays with the handler until
  // the reply.
  p->keep = d;
  volume_->writeContents(*d, item, offset, Pending<FSWriteFileResult>::handler(p));
  return p->get();
}

Status TestHost::sync() {
  auto p = trackStatus("synchronize");
  volume_->synchronizeWithFlags(0, statusHandler(p));
  return p->get();
}

Status TestHost::reclaim(const FSItemRef& item) {
  auto p = trackStatus("reclaim");
  volume_->reclaimItem(item, statusHandler(p));
  return p->get();
}

Outcome<FSGetXattrResult> TestHost::getxattr(const FSItemRef& item, const std::string& name) {
  auto p = track<FSGetXattrResult>("getxattr " + name);
  volume_->getXattrNamed(FSFileName(name), item, Pending<FSGetXattrResult>::handler(p));
  return p->get();
}

Outcome<FSSetXattrResult> TestHost::setxattr(const FSItemRef& item, const std::string& name,
                                             const std::optional<std::string>& value, int policy) {
  auto p = track<FSSetXattrResult>("setxattr " + name);
  // No value becomes a null pointer, which the volume can tell apart from an empty value. The
  // pointer leads into the caller's argument, which stays valid because this method waits for the
  // reply.
  volume_->setXattrNamed(FSFileName(name), value ? &*value : nullptr, item, policy,
                         Pending<FSSetXattrResult>::handler(p));
  return p->get();
}

Outcome<FSListXattrsResult> TestHost::listxattrs(const FSItemRef& item) {
  auto p = track<FSListXattrsResult>("listxattrs");
  volume_->listXattrsOfItem(item, Pending<FSListXattrsResult>::handler(p));
  return p->get();
}

std::vector<std::string> TestHost::checkReplies() {
  std::vector<std::shared_ptr<Tracked>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied so that calls(), which takes each handler's own lock, runs without mu_ held; the two
    // locks stay leaves.
    all = issued_;
  }
  std::vector<std::string> bad;
  for (auto& t : all) {
    int n = t->calls();
    // A request still in flight is listed as "open: 0 calls", so pending replies should be waited
    // for first. A handler that ran twice shows 2 calls.
    if (n != 1) bad.push_back(t->what() + ": " + std::to_string(n) + " calls");
  }
  return bad;
}

size_t TestHost::handlersIssued() {
  std::lock_guard<std::mutex> l(mu_);
  // Entries are not removed from issued_, so the difference between two readings is the number of
  // handlers issued in between.
  return issued_.size();
}

}  // namespace vantrel::fskit::host
