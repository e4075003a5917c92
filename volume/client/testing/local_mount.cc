/*
 * Runs a real mount object in the test's process, with the fake drive answering its protocol calls
 * directly. open builds the configuration and the FS; close ends it in order, while kill drops it
 * without calling Close. The drive, the object store and the cache directory belong to the
 * LocalMount, so a later open works on the same ones. The request helpers need an open mount, and
 * some look straight into the FS's own state.
 */
#include "volume/client/testing/local_mount.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "volume/objstore/memstore.h"
#include "volume/util/disk.h"
#include "volume/util/testing/sized_dir.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client::testing {

LocalMount::LocalMount(bool mapOwner, bool cacheDir, bool notify)
    : mapOwner_(mapOwner), notify_(notify) {
  // The directory must exist before open, which copies its path into the configuration; without
  // one the path stays empty.
  if (cacheDir) {
    dir_ = vantrel::testing::MakeTempDir("vantrel-local");
  }
  open();
}

LocalMount::LocalMount(std::function<void(Config&)> tune)
    : mapOwner_(true), tune_(std::move(tune)) {
  dir_ = vantrel::testing::MakeTempDir("vantrel-local");
  open();
}

LocalMount::~LocalMount() {
  // The mount is closed first, so that its directory is not deleted under it.
  close();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void LocalMount::open() {
  Config c;
  c.LocalUID = 501;
  c.LocalGID = 20;
  c.MapOwner = mapOwner_;
  c.CacheDir = dir_;
  c.Disk = [](const std::string& d) { return vantrel::testing::OpenRoomyDir(d, true); };
  c.LookAhead = false;
  // The callbacks capture this, so the LocalMount must stay in place and outlive the FS. Time
  // moves only as the test sets clock.
  c.Clock = [this] { return clock.load(); };
  c.Obj = store_;
  // The tests acknowledge the queue themselves (write_back.h).
  c.WriteBack = false;
  c.exchange = [this](const std::string& m, const std::string& b, std::stop_token st) {
    return drive_.handle(m, b, st);
  };
  // Runs after the defaults so that it can override them, and again on each open. Notify is set
  // later and replaces a tuned one when notify_ is on.
  if (tune_) tune_(c);
  if (notify_) {
    c.Notify = [this](uint64_t parent, const std::string& name, uint64_t ino) {
      std::lock_guard<std::mutex> lk(noticeMu_);
      notices_.push_back(inval{parent, name, ino});
      noticed_.notify_all();
    };
  }
  auto r = FS::New(std::move(c));
  if (!r.ok()) {
    // The test is marked failed but goes on, and fs_ is not set.
    ADD_FAILURE() << r.status().message();
    return;
  }
  fs_ = std::move(*r);
}

void LocalMount::close() {
  if (fs_) fs_->Close();
  fs_.reset();
}

void LocalMount::kill() {
  if (!fs_) return;
  fs_->halt();
  {
    std::lock_guard<std::mutex> lock(fs_->closeMu);
    fs_->closed = true;
  }
  // Dropped explicitly, after halt and the closed mark, while the FS still exists.
  fs_->dirLock.reset();
  fs_.reset();
}

uint64_t LocalMount::mkdir(uint64_t parent, const std::string& name, uint32_t mode) {
  EntryReply e;
  int err = fs_->Mkdir(who, parent, name, mode, &e);
  EXPECT_EQ(err, kOK) << "mkdir " << name;
  return err ? 0 : e.nodeid;
}

uint64_t LocalMount::create(uint64_t parent, const std::string& name, uint32_t mode) {
  CreateReply c;
  int err = fs_->Create(who, parent, name, mode, 0, &c);
  EXPECT_EQ(err, kOK) << "create " << name;
  return err ? 0 : c.entry.nodeid;
}

// Errors are returned, not reported, so tests can provoke them; a write that succeeds must take
// all the bytes.
int LocalMount::write(uint64_t ino, uint64_t off, const std::string& bytes, uint32_t uid) {
  WriteReply n;
  int err = fs_->Write(Caller{uid, 20, 022}, ino, off, bytes, &n);
  if (!err) {
    EXPECT_EQ(n.size, bytes.size());
  }
  return err;
}

std::string LocalMount::read(uint64_t ino, uint64_t off, size_t n) {
  std::string out;
  EXPECT_EQ(fs_->Read(ino, off, n, &out), kOK) << "read " << ino;
  return out;
}

FuseAttr LocalMount::attr(uint64_t ino) {
  AttrReply a;
  EXPECT_EQ(fs_->GetAttr(ino, &a), kOK) << "getattr " << ino;
  return a.attr;
}

uint64_t LocalMount::lookup(uint64_t parent, const std::string& name) {
  EntryReply e;
  // Any error gives 0 without failing the test, so it can also check that a name is absent.
  return fs_->Lookup(parent, name, &e) ? 0 : e.nodeid;
}

int LocalMount::setSize(uint64_t ino, uint64_t size) {
  SetAttrRequest req;
  req.valid = kSetSize;
  req.size = size;
  AttrReply a;
  return fs_->SetAttr(ino, req, &a);
}

std::vector<proto::Op> LocalMount::ops() {
  std::vector<proto::Op> out;
  // The queue is copied under the FS's lock, so the result is one consistent moment.
  std::unique_lock<SpreadLock> lk(fs_->mu);
  for (const pend& p : fs_->pending) out.push_back(p.op);
  return out;
}

std::optional<Recovered> LocalMount::journal() {
  // The log is synced before the directory is opened a second time and read back beside the
  // running mount.
  EXPECT_TRUE(fs_->syncLog());
  Result<std::unique_ptr<Dir>> d = OpenOsDir(dir_, false);
  if (!d.ok()) return std::nullopt;
  return readJournal(**d).rec;
}

size_t LocalMount::noticeMark() {
  std::lock_guard<std::mutex> lk(noticeMu_);
  return notices_.size();
}

// Take noticeMark before the action, then pass it as from: with mark 2, notices 0 and 1 are
// ignored, so an equal older one cannot match.
bool LocalMount::awaitNotice(const inval& n, size_t from) {
  std::unique_lock<std::mutex> lk(noticeMu_);
  return noticed_.wait_for(lk, std::chrono::seconds(60), [&] {
    // Keeps the iterator in range when from is past the end; the wait then goes on.
    return from <= notices_.size() &&
           std::find(notices_.begin() + static_cast<std::ptrdiff_t>(from), notices_.end(), n) !=
               notices_.end();
  });
}

std::vector<JOp> LocalMount::journalOps() {
  std::optional<Recovered> rec = journal();
  // An empty result can mean no operations or a directory that could not be opened.
  return rec ? rec->ops : std::vector<JOp>{};
}

}  // namespace vantrel::client::testing
