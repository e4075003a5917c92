// The front end through the test host, over the fake core behind the C
// interface: what the kit receives for each operation, and what reaches the
// core.
#include "extension/drive_volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "extension/attributes.h"
#include "extension/drive_file_system.h"
#include "extension/host/test_host.h"
#include "extension/identity.h"
#include "extension/platform/logger.h"
#include "extension/registry.h"
#include "extension/testing/counting_core.h"
#include "volume/mac/drivecore/testing/fake_mount.h"

namespace vantrel::extension {
namespace {

using namespace fskit;
using fskit::host::TestHost;
using testing::CountingCore;
namespace stdfs = std::filesystem;

constexpr int64_t kStarted = 1500000000;  // 1.5 s after 1970: the fake clock at load

std::string Slurp(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class LogCapture {
 public:
  LogCapture() {
    Logger::setSink([this](const LogRecord& r) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(std::string(levelName(r.level)) + " " + r.text());
    });
  }
  ~LogCapture() { Logger::setSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  bool has(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dctest_use_fake();
    base_ = stdfs::temp_directory_path() / ("vantrel-ext-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(base_);
    stdfs::create_directories(base_);
    core_ = std::make_shared<CountingCore>();
    fs_ = std::make_shared<DriveFileSystem>(env(), core_);
    host_ = std::make_unique<TestHost>(fs_, fs_);
  }

  void TearDown() override {
    if (host_->volume()) {
      host_->deactivate();
      host_->unload();
    }
    EXPECT_EQ(host_->checkReplies(), std::vector<std::string>{});
    host_.reset();
    fs_.reset();
    stdfs::remove_all(base_);
  }

  Environment env() {
    Environment e = Environment::current();
    const std::string caches = (base_ / "Caches").string();
    e.cachesDirectories = [caches] { return std::vector<std::string>{caches}; };
    e.localizedHostName = [] { return std::optional<std::string>("testhost"); };
    e.realUserID = [] { return 501u; };
    e.realGroupID = [] { return 20u; };
    e.nowNanoseconds = [] { return kStarted; };
    return e;
  }

  // Loads and activates; the drive's root item in *drive.
  void Mount(std::vector<std::string> options = {"-o", "server=http://127.0.0.1:9,token=t"}) {
    ASSERT_TRUE(host_->load("vantvolume://test").ok());
    auto a = host_->activate(options);
    ASSERT_TRUE(a.ok()) << a.err();
    auto d = host_->lookup(host_->root(), "drive");
    ASSERT_TRUE(d.ok()) << d.err();
    drive_ = d.result->item;
  }

  FSItemRef File(const std::string& name, const std::string& content) {
    dctest_add_file(1, name.c_str(), content.c_str());
    auto o = host_->lookup(drive_, name);
    EXPECT_TRUE(o.ok()) << name;
    return o.ok() ? o.result->item : nullptr;
  }

  uint64_t Ino(const FSItemRef& r) { return std::dynamic_pointer_cast<Item>(r)->ino; }
  DriveVolume& Vol() { return *std::static_pointer_cast<DriveVolume>(host_->volume()); }

  stdfs::path base_;
  std::shared_ptr<CountingCore> core_;
  std::shared_ptr<DriveFileSystem> fs_;
  std::unique_ptr<TestHost> host_;
  FSItemRef drive_;
};

// ---- Resources ----

TEST_F(VolumeTest, ProbeLoadAndUnload) {
  LogCapture log;
  EXPECT_EQ(host_->probe("file:///Users/me").result->result, FSMatchResult::notRecognized);
  EXPECT_EQ(host_->probe(std::make_shared<FSResource>()).result->result,
            FSMatchResult::notRecognized);
  auto p1 = host_->probe("VantVolume://a"), p2 = host_->probe("VantVolume://a");
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_EQ(p1.result->result, FSMatchResult::usable);
  EXPECT_EQ(p1.result->name, "Vantrel Volume");
  EXPECT_FALSE(p1.result->containerID.uuid == p2.result->containerID.uuid);

  EXPECT_EQ(host_->unload().err(), 0) << "an unload with no volume succeeds";
  EXPECT_TRUE(log.has("info unload"));

  ASSERT_TRUE(host_->load("vantvolume://me:secret@host/d?token=x").ok());
  EXPECT_TRUE(log.has("info load vantvolume://host/d")) << "no secret in the log";
  EXPECT_EQ(host_->containerStatus(), FSContainerState::ready);
  auto held = fs_->volume();
  EXPECT_EQ(host_->volume()->name(), "Vantrel Volume");
  EXPECT_EQ(host_->load("file:///x").err(), kEINVAL);
  EXPECT_EQ(fs_->volume(), held) << "a failed load leaves the held volume";
  EXPECT_EQ(core_->count(core_->unmounts), 0) << "no load touches the core";
}

// ---- Activation ----

TEST_F(VolumeTest, ActivationHandsTheOptionsToTheCore) {
  Mount({"-o", "server=http://a/,server=http://b/,token=t,cache=512"});
  const auto m = core_->mounts.at(0);
  EXPECT_EQ(m.server, "http://b/") << "the last occurrence wins";
  EXPECT_EQ(m.token, "t");
  EXPECT_EQ(m.label, "testhost");
  EXPECT_EQ(m.cacheMiB, 512u);
  EXPECT_EQ(m.cacheDir, (base_ / "Caches/mounts/default").string());
  EXPECT_TRUE(stdfs::is_directory(m.cacheDir));
  EXPECT_EQ(m.uid, 501u);
  EXPECT_EQ(m.gid, 20u);
  EXPECT_TRUE(m.notify);
  EXPECT_EQ(registry::find(Vol().mountHandle()).get(), &Vol());
}

TEST_F(VolumeTest, ActivationOfIdLabelAndCache) {
  Mount({"id=work,label=desk", "cache=-1,server=s,token=t"});
  const auto m = core_->mounts.at(0);
  EXPECT_EQ(m.label, "desk");
  EXPECT_EQ(static_cast<int64_t>(m.cacheMiB), -1) << "passed bit for bit";
  EXPECT_EQ(m.cacheDir, (base_ / "Caches/mounts/work").string());
}

TEST_F(VolumeTest, ActivationFailures) {
  LogCapture log;
  ASSERT_TRUE(host_->load("vantvolume://test").ok());
  struct Case {
    std::vector<std::string> options;
    int want;
  } refused[] = {
      {{"-o", "token=t"}, kEINVAL},
      {{"server=,token=t"}, kEINVAL},
      {{"server=s"}, kEINVAL},
      {{"server=s,token=t,id=.."}, kEINVAL},
      {{"server=s,token=t,id=a/b"}, kEINVAL},
  };
  for (const Case& c : refused) EXPECT_EQ(host_->activate(c.options).err(), c.want);
  EXPECT_TRUE(log.has("error activate: no server or token in the mount's options"));
  EXPECT_TRUE(core_->mounts.empty());
  EXPECT_FALSE(stdfs::exists(base_ / "Caches")) << "nothing is made for a refused activation";

  const std::string dir = (base_ / "Caches/mounts/default").string();
  dctest_fail_next("Hello: 403 Forbidden");
  EXPECT_EQ(host_->activate({"server=s,token=t"}).err(), kEAUTH);
  EXPECT_EQ(Slurp(dir + "/mount-error"), "Hello: 403 Forbidden");
  EXPECT_TRUE(log.has("error activate: Hello: 403 Forbidden"));

  core_->failSilently = true;
  EXPECT_EQ(host_->activate({"server=s,token=t"}).err(), kEIO);
  EXPECT_EQ(Slurp(dir + "/mount-error"), "unknown");
  EXPECT_EQ(Vol().mountHandle(), 0u);

  // A volume whose activation failed can be activated again.
  ASSERT_TRUE(host_->activate({"server=s,token=t"}).ok());
  EXPECT_NE(Vol().mountHandle(), 0u);
  EXPECT_TRUE(log.has("info activate: mounted"));
  EXPECT_EQ(Slurp(dir + "/mount-error"), "unknown") << "a success leaves the old file";
}

TEST_F(VolumeTest, EndUnmountsOnce) {
  LogCapture log;
  Mount();
  const uint64_t h = Vol().mountHandle();
  const int closed = dctest_closed();
  EXPECT_EQ(host_->mount().err(), 0);
  EXPECT_EQ(host_->unmount().err(), 0);
  EXPECT_NE(Vol().mountHandle(), 0u) << "the kernel's unmount is not the core's";
  EXPECT_EQ(host_->deactivate().err(), 0);
  EXPECT_TRUE(log.has("info deactivate"));
  EXPECT_EQ(dctest_closed(), closed + 1);
  EXPECT_EQ(registry::find(h), nullptr);
  EXPECT_EQ(Vol().mountHandle(), 0u);
  Vol().end();
  EXPECT_EQ(host_->deactivate().err(), 0);
  EXPECT_EQ(host_->unload().err(), 0);
  EXPECT_EQ(core_->count(core_->unmounts), 1);
  EXPECT_EQ(core_->count(core_->endedWaits), 1) << "waits end before the unmount";
  EXPECT_EQ(dctest_closed(), closed + 1);
}

TEST_F(VolumeTest, ASecondLoadReplacesTheVolumeButNotItsMount) {
  Mount();
  auto first = std::static_pointer_cast<DriveVolume>(host_->volume());
  const uint64_t h = first->mountHandle();
  const int closed = dctest_closed();
  ASSERT_TRUE(host_->load("vantvolume://test").ok());
  EXPECT_NE(host_->volume(), first);
  EXPECT_EQ(dctest_closed(), closed) << "the first volume's mount stays open";
  EXPECT_EQ(registry::find(h), first);
  EXPECT_EQ(host_->unload().err(), 0) << "unload ends the held volume only";
  EXPECT_EQ(registry::find(h), first);
  first->end();
  EXPECT_EQ(dctest_closed(), closed + 1);
}

// ---- Synthetic root ----

TEST_F(VolumeTest, SyntheticRootHoldsOnlyTheDrive) {
  Mount();
  FSItemRef root = host_->root();
  auto plain = host_->readdir(root);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].name, ".");
  EXPECT_EQ(plain[0].id, 2u);
  EXPECT_EQ(plain[1].name, "..");
  EXPECT_EQ(plain[1].id, 1u);
  EXPECT_EQ(plain[2].name, "drive");
  EXPECT_EQ(plain[2].id, 101u);
  auto full = host_->readdir(root, 4096, true);
  ASSERT_EQ(full.size(), 1u);
  ASSERT_TRUE(full[0].attributes);
  EXPECT_EQ(full[0].attributes->fileID(), 101u);
  EXPECT_EQ(full[0].attributes->parentID(), 2u);
  EXPECT_EQ(host_->enumerate(root, 0, 4096, false).verifier, 1u);

  auto d = host_->lookup(root, "drive");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.result->attributes.fileID(), 101u);
  EXPECT_EQ(d.result->attributes.parentID(), 2u);
  EXPECT_EQ(d.result->item, drive_) << "one item per inode";
  const int lookups = core_->count(core_->lookups);
  EXPECT_EQ(host_->lookup(root, "Drive").err(), kENOENT);
  EXPECT_EQ(host_->lookup(root, "other").err(), kENOENT);
  EXPECT_EQ(core_->count(core_->lookups), lookups) << "answered without the core";

  auto a = host_->getattr(root);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.result->attributes.mode(), 0555u);
  EXPECT_EQ(a.result->attributes.uid(), 501u);
  EXPECT_EQ(a.result->attributes.fileID(), 2u);
  EXPECT_EQ(a.result->attributes.parentID(), 1u);
  EXPECT_EQ(a.result->attributes.birthTime(), (FSTime{1, 0})) << "the load's second, no fraction";
  EXPECT_EQ(a.result->attributes.modifyTime(), (FSTime{1, 0}));
  FSItemSetAttributesRequest chmod;
  chmod.setMode(0777);
  uint64_t consumed = 99;
  auto s = host_->setattr(root, chmod, &consumed);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.result->attributes.mode(), 0555u) << "nothing changes";
  EXPECT_EQ(consumed, 0u);

  // Nothing is made, moved or removed in the synthetic root.
  EXPECT_EQ(host_->create(root, "f", FSItemType::file).err(), kEROFS);
  EXPECT_EQ(host_->create(root, "d", FSItemType::directory).err(), kEROFS);
  EXPECT_EQ(host_->symlink(root, "l", "t").err(), kEROFS);
  EXPECT_EQ(host_->rename(drive_, root, "drive", root, "x").err(), kEROFS);
  EXPECT_EQ(host_->remove(drive_, root, "drive").err(), kEROFS);
  EXPECT_EQ(host_->read(root, 0, 10, nullptr).err(), kEINVAL);
  EXPECT_EQ(host_->write(root, 0, "x").err(), kEINVAL);
  EXPECT_EQ(host_->readlink(root).err(), kEINVAL);
  EXPECT_EQ(host_->reclaim(root).err(), 0);
  EXPECT_EQ(host_->lookup(root, "drive").result->item, drive_) << "reclaiming the root did nothing";
}

// ---- Namespace operations ----

TEST_F(VolumeTest, ArgumentErrors) {
  Mount();
  auto stranger = std::make_shared<FSItem>();  // not one of the volume's items
  const FSFileName bad(std::string("\xff"));
  struct Case {
    const char* what;
    int got;
    int want;
  } cases[] = {
      {"create fifo", host_->create(stranger, "f", FSItemType::fifo).err(), kENOTSUP},
      {"create socket", host_->create(drive_, "f", FSItemType::socket).err(), kENOTSUP},
      {"create in stranger", host_->create(stranger, "f", FSItemType::file).err(), kEINVAL},
      {"hard link", host_->link(drive_, drive_, "x").err(), kENOTSUP},
      {"lookup in stranger", host_->lookup(stranger, "x").err(), kEINVAL},
      {"getattr stranger", host_->getattr(stranger).err(), kEINVAL},
      {"enumerate stranger", host_->enumerate(stranger, 0, 4096, false).err, kENOTDIR},
      {"read stranger", host_->read(stranger, 0, 1, nullptr).err(), kEINVAL},
      {"open stranger", host_->open(stranger).err(), kEINVAL},
      {"getxattr stranger", host_->getxattr(stranger, "n").err(), kEINVAL},
      {"reclaim stranger", host_->reclaim(stranger).err(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  auto p = host_->track<FSLookupItemResult>("lookup of a name without a string form");
  Vol().lookupItemNamed(bad, drive_, host::Pending<FSLookupItemResult>::handler(p));
  EXPECT_EQ(p->get().err(), kEINVAL);
  host_->close(stranger);  // replies, calls nothing
}

TEST_F(VolumeTest, CreateRenameRemoveAndAttributes) {
  Mount();
  uint64_t consumed = 0;
  auto f = host_->create(drive_, "f", FSItemType::file, std::nullopt, &consumed);
  ASSERT_TRUE(f.ok()) << f.err();
  EXPECT_EQ(f.result->attributes.mode(), 0644u);
  EXPECT_EQ(f.result->attributes.parentID(), 101u);
  EXPECT_EQ(f.result->directoryAttributes.fileID(), 101u);
  EXPECT_EQ(consumed, 26u) << "mode, uid and gid";
  auto d = host_->create(drive_, "d", FSItemType::directory);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.result->attributes.mode(), 0755u);
  EXPECT_EQ(d.result->attributes.type(), FSItemType::directory);
  EXPECT_EQ(host_->create(drive_, "m", FSItemType::file, 0600).result->attributes.mode(), 0600u);
  EXPECT_EQ(host_->create(drive_, "f", FSItemType::file).err(), kEEXIST) << "the core's status";

  auto l = host_->symlink(d.result->item, "l", "../f");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.result->attributes.type(), FSItemType::symlink);
  auto t = host_->readlink(l.result->item);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.result->contents.data(), "../f");

  // A rename over an existing file reports it with no links, taken before.
  auto g = host_->create(d.result->item, "g", FSItemType::file);
  ASSERT_TRUE(g.ok());
  auto r = host_->rename(f.result->item, drive_, "f", d.result->item, "g", g.result->item);
  ASSERT_TRUE(r.ok()) << r.err();
  ASSERT_TRUE(r.result->replacedItemAttributes);
  EXPECT_EQ(r.result->replacedItemAttributes->linkCount(), 0u);
  EXPECT_EQ(r.result->replacedItemAttributes->fileID(), itemID(Ino(g.result->item)));
  EXPECT_EQ(r.result->itemAttributes.parentID(), itemID(Ino(d.result->item)));
  EXPECT_EQ(r.result->name.data(), "g");
  EXPECT_EQ(host_->lookup(drive_, "f").err(), kENOENT);

  // Set attributes: what is applied is what is marked consumed.
  FSItemSetAttributesRequest req;
  req.setMode(0600);
  req.setSize(3);
  auto s = host_->setattr(f.result->item, req, &consumed);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(consumed, 66u);
  EXPECT_EQ(core_->setattrMasks.back(), 9u);
  EXPECT_EQ(s.result->attributes.size(), 3u);
  EXPECT_EQ(s.result->attributes.mode(), 0600u);
  FSItemSetAttributesRequest ctimeOnly;
  ctimeOnly.setChangeTime({5, 0});
  const size_t masks = core_->setattrMasks.size();
  s = host_->setattr(f.result->item, ctimeOnly, &consumed);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(core_->setattrMasks.size(), masks) << "an empty mask asks for the attributes only";
  EXPECT_EQ(s.result->attributes.size(), 3u);

  // Remove: the attributes from before, with no links; the item stays held.
  auto rm = host_->remove(f.result->item, d.result->item, "g");
  ASSERT_TRUE(rm.ok()) << rm.err();
  EXPECT_EQ(rm.result->itemAttributes.linkCount(), 0u);
  EXPECT_EQ(rm.result->itemAttributes.size(), 3u);
  EXPECT_EQ(Vol().heldItem(Ino(f.result->item)), f.result->item);
  EXPECT_EQ(host_->remove(d.result->item, drive_, "d").err(), kENOTEMPTY);
  EXPECT_EQ(host_->remove(l.result->item, d.result->item, "l").err(), 0);
  EXPECT_EQ(host_->remove(d.result->item, drive_, "d").err(), 0) << "a directory, as the item says";

  // A file whose attributes cannot be read first is not removed.
  auto m = host_->lookup(drive_, "m");
  ASSERT_TRUE(m.ok());
  core_->failGetattr.insert(Ino(m.result->item));
  const int removes = core_->count(core_->removes);
  EXPECT_EQ(host_->remove(m.result->item, drive_, "m").err(), kENOENT);
  EXPECT_EQ(core_->count(core_->removes), removes);
}

TEST_F(VolumeTest, AnInodeSeenInTwoDirectoriesIsOneItem) {
  Mount();
  auto f = File("f", "x");
  auto d = host_->create(drive_, "d", FSItemType::directory);
  ASSERT_TRUE(host_->rename(f, drive_, "f", d.result->item, "f").ok());
  auto again = host_->lookup(d.result->item, "f");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.result->item, f);
  EXPECT_EQ(std::dynamic_pointer_cast<Item>(f)->parent, Ino(d.result->item));

  // Reclaiming an older object for the inode leaves the newer one held.
  auto old = f;
  ASSERT_TRUE(host_->reclaim(old).ok());
  auto fresh = host_->lookup(d.result->item, "f");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh.result->item, old);
  ASSERT_TRUE(host_->reclaim(old).ok());
  EXPECT_EQ(Vol().heldItem(Ino(old)), fresh.result->item);
}

// ---- Enumeration ----

TEST_F(VolumeTest, EnumerationBatchesShareOneListing) {
  Mount();
  auto d = host_->create(drive_, "d", FSItemType::directory);
  ASSERT_TRUE(d.ok());
  FSItemRef dir = d.result->item;
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(host_->create(dir, n, FSItemType::file).ok());
  const size_t room = 2 * host::BufferPacker::cost(1, false);
  const int before = core_->count(core_->readdirs);
  auto b0 = host_->enumerate(dir, 0, room, false);
  ASSERT_EQ(b0.entries.size(), 2u);
  EXPECT_EQ(b0.entries[0].name, ".");
  EXPECT_EQ(b0.entries[1].id, 101u) << "'..' is the drive";
  // A change between the batches: the batches of this enumeration keep
  // the listing they began with, and the verifier says it changed.
  ASSERT_TRUE(host_->create(dir, "b2", FSItemType::file).ok());
  auto b1 = host_->enumerate(dir, b0.entries.back().nextCookie, room, false);
  auto b2 = host_->enumerate(dir, b1.entries.back().nextCookie, room, false);
  EXPECT_EQ(core_->count(core_->readdirs), before + 1) << "only the first batch reads the core";
  ASSERT_EQ(b1.entries.size(), 2u);
  EXPECT_EQ(b1.entries[0].name, "a");
  EXPECT_EQ(b1.entries[1].name, "b");
  ASSERT_EQ(b2.entries.size(), 1u);
  EXPECT_EQ(b2.entries[0].name, "c");
  EXPECT_EQ(b2.entries[0].nextCookie, 5u);
  EXPECT_NE(b0.verifier, b2.verifier);
  EXPECT_EQ(b1.verifier, b2.verifier);
  // The last row was handed out: the next enumeration asks the core again,
  // even one that continues from a cookie.
  auto more = host_->enumerate(dir, 4, room, false);
  EXPECT_EQ(core_->count(core_->readdirs), before + 2);
  ASSERT_EQ(more.entries.size(), 2u);
  EXPECT_EQ(more.entries[0].name, "b2");
  // An abandoned enumeration is not served to a new one from cookie 0.
  ASSERT_TRUE(host_->create(dir, "z", FSItemType::file).ok());
  auto names = host_->readdir(dir, room);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(names.back().name, "z");
  EXPECT_EQ(host_->enumerate(File("plain", ""), 0, room, false).err, kENOTDIR);
}

TEST_F(VolumeTest, EnumerationWithAttributes) {
  Mount();
  File("f", "12345");
  auto all = host_->readdir(drive_, 4096, true);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].attributes);
  EXPECT_EQ(all[0].attributes->size(), 5u);
  EXPECT_EQ(all[0].attributes->parentID(), 101u);
  EXPECT_EQ(all[0].id, all[0].attributes->fileID());
  // Enumeration makes no items: only lookups do.
  EXPECT_EQ(Vol().heldItem(all[0].id - 100)->ino, all[0].id - 100) << "held from File's lookup";
}

// ---- File input and output ----

TEST_F(VolumeTest, OpensOfOneItemMakeOneCoreOpen) {
  Mount();
  auto f = File("f", "content");
  std::vector<std::shared_ptr<host::Pending<FSOpenItemResult>>> opens;
  for (int i = 0; i < 8; i++) opens.push_back(host_->startOpen(f, i % 2));
  for (auto& o : opens) ASSERT_TRUE(o->get().ok());
  EXPECT_EQ(core_->count(core_->opens), 1);
  host_->close(f);
  EXPECT_EQ(core_->count(core_->closes), 1);
  host_->close(f);
  EXPECT_EQ(core_->count(core_->closes), 1) << "a second close calls nothing";

  EXPECT_EQ(host_->open(f, 0).result->coherency, 0);
  EXPECT_EQ(host_->upgrade(f, 3).result->coherency, 1);
  auto item = std::dynamic_pointer_cast<Item>(f);
  EXPECT_EQ(item->cacheMode, 3);
  EXPECT_EQ(item->coherency, 1);
  EXPECT_TRUE(item->opened) << "an upgrade leaves the open alone";
  EXPECT_EQ(host_->open(drive_, 1).result->coherency, 1);
  EXPECT_EQ(core_->count(core_->opens), 2) << "a directory is never opened in the core";

  // Reclaiming an open item closes it in the core, after the reply.
  ASSERT_TRUE(host_->reclaim(f).ok());
  core_->waitFor(core_->closes, 2);
  EXPECT_EQ(Vol().heldItem(item->ino), nullptr);
}

TEST_F(VolumeTest, ReadsAndWrites) {
  Mount();
  auto f = File("f", "");
  ASSERT_TRUE(host_->open(f).ok());
  auto w = host_->write(f, 0, "hello, world");
  ASSERT_TRUE(w.ok()) << w.err();
  EXPECT_EQ(w.result->bytesWritten, 12u);
  EXPECT_EQ(w.result->attributes.size(), 12u);
  std::string got;
  auto r = host_->read(f, 7, 100, &got);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(got, "world");
  EXPECT_EQ(r.result->bytesRead, 5u);
  // A length larger than the buffer asks the core for the buffer's length.
  r = host_->read(f, 0, 100, &got, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(got, "hel");
  EXPECT_EQ(core_->readSizes.back(), 3);
  auto empty = host_->write(f, 4, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.result->bytesWritten, 0u);
  EXPECT_EQ(core_->writeSizes.back(), 0);
  // A write at a negative offset is passed on; the core refuses it.
  EXPECT_EQ(host_->write(f, -4096, "x").err(), kEFBIG);
  // The data moved, but the attributes after it could not be had: EIO.
  core_->failGetattr.insert(Ino(f));
  EXPECT_EQ(host_->write(f, 0, "H").err(), kEIO);
  EXPECT_EQ(host_->read(f, 0, 1, &got).err(), kEIO);
  core_->failGetattr.clear();
  ASSERT_TRUE(host_->read(f, 0, 5, &got).ok());
  EXPECT_EQ(got, "Hello");
  const int syncs = core_->count(core_->fsyncs);
  EXPECT_EQ(host_->sync().err(), 0);
  EXPECT_EQ(core_->count(core_->fsyncs), syncs + 1);
  host_->close(f);
}

TEST_F(VolumeTest, WithoutAMount) {
  ASSERT_TRUE(host_->load("vantvolume://test").ok());
  EXPECT_EQ(host_->sync().err(), 0) << "nothing to synchronise";
  EXPECT_EQ(core_->count(core_->fsyncs), 0);
  FSStatFSResult s = host_->volume()->volumeStatistics();
  EXPECT_EQ(s.fileSystemTypeName, "vantvolume");
  EXPECT_EQ(s.blockSize, 4096u);
  EXPECT_EQ(s.ioSize, 1048576u);
  EXPECT_EQ(s.totalBlocks + s.freeBlocks + s.usedBlocks + s.totalFiles + s.freeFiles, 0u);
  EXPECT_EQ(core_->count(core_->statfses), 0);
  auto v = std::static_pointer_cast<DriveVolume>(host_->volume());
  EXPECT_EQ(host_->getxattr(v->root(), statusXattrName()).err(), kEIO);
  auto caps = host_->volume()->supportedVolumeCapabilities();
  EXPECT_TRUE(caps.supportsPersistentObjectIDs && caps.supportsSymbolicLinks &&
              caps.supports64BitObjectIDs && caps.supports2TBFiles && caps.supportsFastStatFS);
  EXPECT_FALSE(caps.supportsHardLinks);
  EXPECT_EQ(caps.caseFormat, 0);
  EXPECT_EQ(host_->volume()->maximumLinkCount(), 1);
  EXPECT_EQ(host_->volume()->maximumNameLength(), 255);
}

// ---- Extended attributes ----

TEST_F(VolumeTest, StatusAttributesAndInMemoryOnes) {
  Mount();
  FSItemRef root = host_->root();
  auto st = host_->getxattr(root, statusXattrName());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.result->value, R"({"Drive":"fake"})") << "no terminating NUL";
  auto cf = host_->getxattr(root, conflictsXattrName());
  ASSERT_TRUE(cf.ok());
  EXPECT_EQ(cf.result->value, "");
  EXPECT_EQ(host_->getxattr(drive_, statusXattrName()).err(), kENOATTR) << "reserved on the root only";
  EXPECT_TRUE(host_->listxattrs(root).result->names.empty());

  auto f = File("f", "");
  EXPECT_EQ(host_->setxattr(f, "b", "2", kFSSetXattrPolicyMustCreate).err(), 0);
  EXPECT_EQ(host_->setxattr(f, "b", "3", kFSSetXattrPolicyMustCreate).err(), kEEXIST);
  EXPECT_EQ(host_->setxattr(f, "new", "v", kFSSetXattrPolicyMustReplace).err(), kENOATTR);
  EXPECT_EQ(host_->setxattr(f, "a", std::nullopt).err(), 0);
  EXPECT_EQ(host_->getxattr(f, "a").result->value, "");
  EXPECT_EQ(host_->getxattr(f, "b").result->value, "2");
  std::vector<std::string> names;
  auto listed = host_->listxattrs(f);
  ASSERT_TRUE(listed.ok());
  for (auto& n : listed.result->names) names.push_back(n.data());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(host_->setxattr(f, "b", "x", kFSSetXattrPolicyDelete).err(), 0);
  EXPECT_EQ(host_->getxattr(f, "b").err(), kENOATTR);
  EXPECT_EQ(host_->setxattr(f, std::string(256, 'n'), "v").err(), kENAMETOOLONG);

  // A reserved name set on the root is stored and listed, but get keeps
  // answering from the core.
  EXPECT_EQ(host_->setxattr(root, statusXattrName(), "mine").err(), 0);
  EXPECT_EQ(host_->listxattrs(root).result->names.size(), 1u);
  EXPECT_EQ(host_->getxattr(root, statusXattrName()).result->value, R"({"Drive":"fake"})");

  // In memory only: gone with the item.
  ASSERT_TRUE(host_->reclaim(f).ok());
  auto again = host_->lookup(drive_, "f");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(host_->getxattr(again.result->item, "a").err(), kENOATTR);
}

// ---- Change notices ----

TEST_F(VolumeTest, NoticesInvalidateTheHeldItems) {
  LogCapture log;
  Mount();
  auto f = File("f", "x");
  auto g = File("g", "y");
  const uint64_t fi = Ino(f), gi = Ino(g);
  ASSERT_TRUE(host_->open(f, 5).ok());
  ASSERT_TRUE(host_->reclaim(g).ok());  // no longer held

  notifyCallback(987654, 0, fi);  // a handle no mount returned
  dctest_notice(0, "", gi);       // an item the kit does not hold
  dctest_notice(0, "", fi);       // item notice
  dctest_notice(1, "f", fi);      // a name in the drive's top directory changed
  auto& k = host_->kernel();
  k.waitFor([](const auto& v) { return v.size() >= 2; });
  auto seen = k.taken();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].item, f);
  EXPECT_EQ(seen[0].mode, 5);
  EXPECT_EQ(seen[0].coherency, 1);
  EXPECT_EQ(seen[0].action, 2);
  EXPECT_EQ(seen[1].item, drive_) << "an entry notice invalidates the directory";
  EXPECT_EQ(seen[1].mode, 0) << "never opened";
  EXPECT_EQ(seen[1].coherency, 0);

  const uint64_t h = Vol().mountHandle();
  k.refuseNext(kENOENT);
  dctest_notice(0, "", fi);
  k.waitFor([](const auto& v) { return v.size() >= 3; });
  host_->deactivate();  // joins the notice queue: its log line is written
  EXPECT_TRUE(log.has("debug invalidate " + std::to_string(fi) + ": No such file or directory"));
  notifyCallback(h, 0, fi);  // the handle after its end: dropped
  host_->unload();
  EXPECT_EQ(k.taken().size(), 3u);
}

}  // namespace
}  // namespace vantrel::extension
