// Reading files through the mount object from the reference service over
// loopback HTTP: block maps from the service, objects through signed URLs
// (or the service's proxy when it signs nothing), the object cache filled on
// the way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/import.h"
#include "service/testing/fixture.h"
#include "volume/client/fs.h"
#include "volume/client/remote.h"
#include "volume/client/testing/mount_calls.h"
#include "volume/util/disk.h"

namespace vantrel::client {
namespace {

namespace fs = std::filesystem;

using testing::Pattern;

class ContentTest : public service::testing::ServiceFixture,
                    public ::testing::WithParamInterface<bool> {
 protected:
  void Tune(service::Options& o) override {
    o.sign = GetParam();
    o.pollHold = std::chrono::milliseconds(200);  // a held Poll ends soon after Close
    // Signed URLs the mount may use for a second only (it keeps none with
    // 300 s or less left): a read more than a second after the listing or
    // the open that signed its block signs again.
    o.signFor = std::chrono::seconds(301);
  }

  void SetUp() override {
    ServiceFixture::SetUp();
    seed_ = dir_ + "/seed";
    fs::create_directories(seed_);
    files_["big"] = Pattern(40 * (1 << 20) + 123, 1);  // three blocks, the last short
    files_["small"] = Pattern(1000, 2);
    files_["empty"] = "";
    for (const auto& [name, bytes] : files_) {
      std::ofstream f(seed_ + "/" + name, std::ios::binary);
      f << bytes;
    }
    auto st = service::Import(*svc_, "home", seed_);
    ASSERT_TRUE(st.ok()) << st.status().message();

    Config c;
    c.Server = svc_->url();
    c.Token = token_;
    c.exchange = [url = svc_->url(), token = token_](const std::string& method,
                                                     const std::string& body,
                                                     std::stop_token) -> Result<std::string> {
      service::testing::TestClient tc(url, token);
      auto r = tc.Post(method, body);
      if (r.status == 0) return Status::Error(method + ": no reply");
      if (r.status != 200) return Status::Error(method + ": " + r.body, r.status);
      return r.body;
    };
    // The mount opens its object cache there and starts the read path on it.
    c.CacheDir = dir_ + "/cache";
    c.CacheMax = int64_t{512} << 20;
    c.Downloads = 4;
    c.Timeout = kTimeout;
    fs::create_directories(c.CacheDir);
    auto m = FS::New(std::move(c));
    ASSERT_TRUE(m.ok()) << m.status().message();
    mount_ = std::move(*m);
    cache_ = mount_->cache.get();
    ASSERT_NE(cache_, nullptr);
    ASSERT_EQ(mount_->objCache, cache_);
  }

  void TearDown() override {
    if (mount_) mount_->Close();
    mount_.reset();
    ServiceFixture::TearDown();
  }

  uint64_t open(const std::string& name) {
    EntryReply e;
    EXPECT_EQ(mount_->Lookup(1, name, &e), kOK) << name;
    OpenReply o;
    EXPECT_EQ(mount_->Open(e.nodeid, 0, &o), kOK) << name;
    EXPECT_EQ(o.flags, kOpenKeepCache);
    return e.nodeid;
  }

  // Reads give up this soon after their start, so that a failing case ends soon.
  static constexpr std::chrono::seconds kTimeout{2};

  std::string seed_;
  std::map<std::string, std::string> files_;
  std::unique_ptr<FS> mount_;
  Cache* cache_ = nullptr;
};

TEST_P(ContentTest, FilesReadAsTheyWereStored) {
  for (const auto& [name, want] : files_) {
    uint64_t ino = open(name);
    std::string got, chunk;
    for (uint64_t off = 0;; off += chunk.size()) {
      ASSERT_EQ(mount_->Read(ino, off, 1 << 20, &chunk), kOK) << name << " at " << off;
      if (chunk.empty()) break;
      got += chunk;
    }
    EXPECT_EQ(got.size(), want.size()) << name;
    EXPECT_TRUE(got == want) << name << " differs";
    EXPECT_EQ(mount_->Release(ino), kOK);
  }
  auto* r = dynamic_cast<remote*>(mount_->objStore.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->usingProxy(), !GetParam());
  // What was read is in the cache now; reading it again needs no store.
  // Readers are served as the bytes arrive, so the last fill may still be
  // settling when the read returns.
  CacheStatus before = cache_->status();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       before.Bytes <= (40 << 20) && std::chrono::steady_clock::now() < until;
       before = cache_->status())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(before.Bytes, 40 << 20);
  uint64_t ino = open("big");
  std::string chunk;
  ASSERT_EQ(mount_->Read(ino, (16 << 20) - 10, 20, &chunk), kOK);
  EXPECT_TRUE(chunk == files_["big"].substr((16 << 20) - 10, 20));
  EXPECT_GT(cache_->hits.load(), 0);
  // The mount's status record shows the cache's figures.
  MountStatus st = mount_->status();
  EXPECT_EQ(st.Cache.Hits, cache_->hits.load());
  EXPECT_GT(st.Cache.Misses, 0);
  EXPECT_GT(st.Cache.Bytes, 40 << 20);
}

TEST_P(ContentTest, RequestsOnOtherKinds) {
  std::string out;
  EXPECT_EQ(mount_->Read(1, 0, 10, &out), kEISDIR);
  EXPECT_EQ(mount_->Read(987654, 0, 10, &out), kESTALE);
  uint64_t ino = open("small");
  EXPECT_EQ(mount_->Read(ino, 1000, 10, &out), kOK);
  EXPECT_TRUE(out.empty());
  OpenReply o;
  // O_TRUNC empties the file at once for this mount's readers.
  ASSERT_EQ(mount_->Open(ino, 0x400, &o), kOK);
  AttrReply a;
  ASSERT_EQ(mount_->GetAttr(ino, &a), kOK);
  EXPECT_EQ(a.attr.size, 0u);
  EXPECT_EQ(mount_->Read(ino, 0, 10, &out), kOK);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(mount_->Release(ino), kOK);
}

// A store or a signing service that fails for a while is ridden out: the
// fetch is tried again with back-off; one that fails for good gives EIO once
// the read's time is up, not before.
TEST_P(ContentTest, ReadsRideOutFailuresForAWhileAndGiveUpAtTheTimeout) {
  struct Case {
    const char* what;
    const char* faults;
    std::string file;
    int64_t at;  // a block of its own each, so that none is cached before
    bool ok;
  } cases[] = {
      {"503s on object downloads", R"({"object": {"mode": "status", "status": 503, "count": 3}})",
       "big", int64_t{2} << 24, true},
      // Read when what its listing and its open signed is stale.
      {"failed Sign calls", R"({"fail": {"method": "Sign", "status": 503, "count": 3}})", "big",
       int64_t{1} << 24, true},
      {"cut bodies", R"({"object": {"mode": "cut", "after": 1000, "count": 3}})", "big", 5, true},
      {"a store that stays down",
       R"({"object": {"mode": "status", "status": 503, "count": 100000}})", "small", 5, false},
  };
  // Blocks are read from the last to the first, which starts no read-ahead.
  std::map<std::string, uint64_t> inos = {{"big", open("big")}, {"small", open("small")}};
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // every URL signed is stale
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(svc_->faults()->SetFromJson(k.faults).ok());
    std::string got;
    const auto began = std::chrono::steady_clock::now();
    int err = mount_->Read(inos[k.file], static_cast<uint64_t>(k.at), 10, &got);
    const auto took = std::chrono::steady_clock::now() - began;
    if (k.ok) {
      ASSERT_EQ(err, kOK);
      EXPECT_TRUE(got == files_[k.file].substr(static_cast<size_t>(k.at), 10));
      EXPECT_LT(took, kTimeout);
    } else {
      EXPECT_EQ(err, kEIO);
      EXPECT_GE(took, kTimeout - std::chrono::milliseconds(100));
      EXPECT_LT(took, kTimeout + std::chrono::seconds(2));
    }
    svc_->faults()->Clear();
  }
}

INSTANTIATE_TEST_SUITE_P(SignedAndProxied, ContentTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "signed" : "proxied"; });

}  // namespace
}  // namespace vantrel::client
