// A mount's bytes belong to one drive of one service. Object keys repeat
// across services (a service on a new data directory numbers its mounts and
// blocks from 1 again), so the mount ties its cache to the drive's identity
// and names that identity in every call; a service that keeps another drive,
// or refuses the token, is shown in the status record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/import.h"
#include "service/testing/fixture.h"
#include "volume/client/fs.h"
#include "volume/client/testing/mount_calls.h"
#include "volume/util/testing/log_capture.h"
#include "volume/util/testing/sized_dir.h"

namespace vantrel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Pattern;

// One service on its own data directory with the drive "home" filled from
// `files`, serving on addr.
struct Served {
  std::string dir;
  std::unique_ptr<service::Service> svc;
  service::NewTokenInfo token;

  static std::unique_ptr<Served> Make(const std::string& dir,
                                      const std::map<std::string, std::string>& files,
                                      const std::string& addr = "127.0.0.1:0") {
    auto s = std::make_unique<Served>();
    s->dir = dir;
    fs::create_directories(dir);
    service::Options o;
    o.dataDir = dir + "/data";
    o.create = true;
    o.pollHold = 500ms;
    o.keepAlive = 1s;
    o.liveFor = 300ms;
    o.threads = 32;
    auto svc = service::Service::Open(o);
    EXPECT_TRUE(svc.ok()) << svc.status().message();
    if (!svc.ok()) return nullptr;
    s->svc = std::move(*svc);
    EXPECT_TRUE(s->svc->CreateDrive("home").ok());
    auto t = s->svc->AddToken("home");
    EXPECT_TRUE(t.ok());
    s->token = *t;
    fs::create_directories(dir + "/seed");
    for (const auto& [name, bytes] : files) std::ofstream(dir + "/seed/" + name, std::ios::binary) << bytes;
    auto imported = service::Import(*s->svc, "home", dir + "/seed");
    EXPECT_TRUE(imported.ok()) << imported.status().message();
    auto port = s->svc->Start(addr);
    EXPECT_TRUE(port.ok()) << port.status().message();
    return s;
  }
  ~Served() {
    if (svc) svc->Stop();
  }
};

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = service::testing::TempDir();
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/cache");
  }
  void TearDown() override {
    if (mount_) mount_->Close();
    mount_.reset();
    a_.reset();
    b_.reset();
    fs::remove_all(dir_);
  }

  // The two services hold trees of the same shape with other bytes.
  std::map<std::string, std::string> tree(uint32_t seed) {
    // Over 1 MiB each, so that a read fetches and caches the whole object.
    return {{"f", Pattern(3 << 20, seed)}, {"g", Pattern(2 << 20, seed + 100)}};
  }

  // A mount of s over loopback HTTP, its token read from the token file, with
  // the one cache directory of this test (the same --id every time).
  void mount(Served& s) {
    writeToken(s.token.token);
    Config c;
    c.Server = s.svc->url();
    c.TokenFile = tokenFile();
    c.CacheDir = dir_ + "/cache";
    c.Disk = [](const std::string& d) { return vantrel::testing::OpenRoomyDir(d, true); };
    c.CacheMax = int64_t{256} << 20;
    auto m = FS::New(std::move(c));
    ASSERT_TRUE(m.ok()) << m.status().message();
    mount_ = std::move(*m);
  }
  std::string tokenFile() const { return dir_ + "/token"; }
  void writeToken(const std::string& t) { std::ofstream(tokenFile()) << t << "\n"; }

  // The whole file, or the error number of the first read that fails.
  std::string readAll(const std::string& name, int* err) {
    *err = kOK;
    EntryReply e;
    if ((*err = mount_->Lookup(kRootIno, name, &e)) != kOK) return "";
    OpenReply o;
    if ((*err = mount_->Open(e.nodeid, 0, &o)) != kOK) return "";
    std::string got, chunk;
    for (uint64_t off = 0;; off += chunk.size()) {
      if ((*err = mount_->Read(e.nodeid, off, 1 << 20, &chunk)) != kOK) break;
      if (chunk.empty()) break;
      got += chunk;
    }
    (void)mount_->Release(e.nodeid);
    return got;
  }
  // Waits until the status record's Service text holds `part` (or, when
  // empty, is empty); the text last seen.
  std::string awaitService(const std::string& part) {
    std::string seen;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      seen = mount_->status().Service;
      if (part.empty() ? seen.empty() : seen.find(part) != std::string::npos) break;
    }
    return seen;
  }

  std::string dir_;
  std::unique_ptr<Served> a_, b_;
  std::unique_ptr<FS> mount_;
};

// Mount one service, read a file, unmount; mount another whose drive has the
// same shape and the same object keys, with the same cache directory: the
// file reads as the second service stores it, not as the first one's cache.
TEST_F(Identity, AnotherServicesDriveNeverReadsTheCacheOfTheFirst) {
  a_ = Served::Make(dir_ + "/a", tree(1));
  b_ = Served::Make(dir_ + "/b", tree(2));
  ASSERT_TRUE(a_ && b_);
  int err;
  mount(*a_);
  EXPECT_TRUE(readAll("f", &err) == tree(1)["f"]) << err;
  // Readers are served as the bytes arrive, before the cache file is
  // complete: wait until the fill has settled.
  int64_t cached = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    cached = mount_->status().Cache.Bytes;
    if (cached > (3 << 20)) break;
  }
  EXPECT_GT(cached, 3 << 20) << "the file is cached";
  mount_->Close();
  mount_.reset();

  mount(*b_);
  EXPECT_TRUE(readAll("f", &err) == tree(2)["f"]) << "the first service's bytes were served: " << err;
}

// A live mount whose service stops answering for it: a revoked token, and a
// service replaced on the same address by one on a new data directory (its
// token put into the token file, its mount numbers covering this mount's).
// The status record says why and what to check, the mount's later reads fail
// rather than return the other service's bytes, and a good answer again
// clears the record.
TEST_F(Identity, AServiceThatRefusesTheMountIsShownAndServesNoBytes) {
  struct Case {
    const char* name;
    bool replace;       // else the token is revoked
    const char* shown;  // in the status record and the log
  } cases[] = {
      {"token revoked", false, "the service refuses the token"},
      {"service replaced", true, "the service does not know this mount"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    a_ = Served::Make(dir_ + "/a-" + tc.name, tree(1));
    ASSERT_TRUE(a_);
    mount(*a_);
    std::vector<Entry> list;
    ASSERT_EQ(mount_->Entries(kRootIno, &list), kOK);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(mount_->status().Service, "");

    vantrel::testing::LogCapture log;
    if (tc.replace) {
      const std::string addr = a_->svc->url().substr(std::string("http://").size());
      a_.reset();
      b_ = Served::Make(dir_ + "/b-" + tc.name, tree(2), addr);
      ASSERT_TRUE(b_);
      writeToken(b_->token.token);
      // The new service gives out the numbers this mount holds.
      std::vector<std::unique_ptr<service::testing::TestClient>> others;
      while (others.size() < 4 || others.back()->client < mount_->num.load()) {
        others.push_back(std::make_unique<service::testing::TestClient>(b_->svc->url(),
                                                                        b_->token.token));
        ASSERT_TRUE(others.back()->Hello("other").ok());
      }
    } else {
      ASSERT_TRUE(a_->svc->RevokeToken(a_->token.id).ok());
    }

    std::string shown = awaitService(tc.shown);
    EXPECT_NE(shown.find(tc.shown), std::string::npos) << shown;
    if (!tc.replace) {
      EXPECT_NE(shown.find("check the token file " + tokenFile()), std::string::npos) << shown;
    }
    int err;
    std::string got = readAll("g", &err);
    EXPECT_EQ(err, kEIO) << "a read after the refusal fails";
    EXPECT_FALSE(got == tree(2)["g"]) << "the other service's bytes were served";
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(tc.shown, 0) == 0; }),
              1)
        << "logged once: " << ::testing::PrintToString(lines);

    if (!tc.replace) {
      // A good token in the file again: the record clears at the next answer.
      auto fresh = a_->svc->AddToken("home");
      ASSERT_TRUE(fresh.ok());
      writeToken(fresh->token);
      EXPECT_EQ(awaitService(""), "");
      EXPECT_TRUE(readAll("g", &err) == tree(1)["g"]) << err;
    }
    mount_->Close();
    mount_.reset();
    a_.reset();
    b_.reset();
  }
}

}  // namespace
}  // namespace vantrel::client
