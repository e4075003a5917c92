// A service started in process on a free loopback port, with one drive and a
// token, for the service's integration tests; and builders of operations.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "service/server.h"
#include "service/testing/client.h"
#include "volume/util/clock.h"
#include "service/testing/pg_cluster.h"

namespace vantrel::service::testing {

inline std::string TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "vantrel-svc-XXXXXX").string();
  if (!mkdtemp(t.data())) return "";
  return t;
}

// The metadata stores the service's tests run against.
enum class Store { kSqlite, kPostgres };
inline const Store kStores[] = {Store::kSqlite, Store::kPostgres};
inline std::string StoreName(const ::testing::TestParamInfo<Store>& p) {
  return p.param == Store::kSqlite ? "sqlite" : "postgresql";
}
inline void PrintTo(Store s, std::ostream* os) {
  *os << (s == Store::kSqlite ? "sqlite" : "postgresql");
}

class ServiceFixture : public ::testing::Test {
 protected:
  virtual void Tune(Options& o) {}
  // The store the service keeps its metadata in (OverStores: each in turn).
  virtual Store store() const { return Store::kSqlite; }

  void SetUp() override {
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    if (store() == Store::kPostgres) PG_TEST_DATABASE(metaUrl_);
    Options o;
    o.dataDir = dir_ + "/data";
    o.meta = metaUrl_;
    o.create = true;
    o.testFaults = true;
    o.pollHold = std::chrono::milliseconds(3000);
    // Only commits wake polls, so that a test shows the wake-up.
    o.pollRecheck = std::chrono::minutes(1);
    o.liveFor = std::chrono::milliseconds(300);
    o.threads = 32;
    o.keepAlive = std::chrono::seconds(1);
    // Collection runs when a test asks for it, on a clock the test moves on.
    o.collectEvery = std::chrono::seconds(0);
    o.clock = [this] { return NowNs() + clockAhead_.load(); };
    Tune(o);
    auto s = Service::Open(o);
    ASSERT_TRUE(s.ok()) << s.status().message();
    svc_ = std::move(*s);
    auto d = svc_->CreateDrive("home");
    ASSERT_TRUE(d.ok()) << d.status().message();
    drive_ = *d;
    auto t = svc_->AddToken("home");
    ASSERT_TRUE(t.ok());
    token_ = t->token;
    auto port = svc_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.status().message();
  }

  void TearDown() override {
    if (svc_) svc_->Stop();
    svc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A client that has said Hello.
  std::unique_ptr<TestClient> Mount(const std::string& label, uint32_t want = 0) {
    auto c = std::make_unique<TestClient>(svc_->url(), token_);
    auto h = c->Hello(label, want);
    EXPECT_TRUE(h.ok()) << h.status().message();
    return c;
  }

  // The first inode of a fresh range.
  static uint64_t Alloc(TestClient& c) {
    proto::AllocResp a;
    Status st = c.Call(proto::kAlloc, proto::Empty{}, &a);
    EXPECT_TRUE(st.ok()) << st.message();
    return a.Start;
  }

  // Sends a batch with a fresh batch number of the client.
  Result<proto::CommitResp> Commit(TestClient& c, proto::CommitReq req) {
    if (req.Batch == 0) req.Batch = ++batches_[c.client];
    if (req.Nonce == 0) req.Nonce = req.Batch * 7919 + 1;
    req.LastWins = true;
    proto::CommitResp resp;
    Status st = c.Call(proto::kCommit, req, &resp);
    if (!st.ok()) return st;
    return resp;
  }

  proto::DirSnap Snap(TestClient& c, uint64_t dir, uint64_t have = 0) {
    proto::WatchResp w;
    Status st = c.Call(proto::kWatch, proto::WatchReq{{proto::WatchDir{dir, have}}}, &w);
    EXPECT_TRUE(st.ok()) << st.message();
    if (w.Dirs.size() != 1) return {};
    return w.Dirs[0];
  }

  // A copy, so that it outlives the snapshot it was found in.
  static std::optional<proto::Entry> Find(const proto::DirSnap& s, const std::string& name) {
    for (const auto& e : s.Entries)
      if (e.Name == name) return e;
    return std::nullopt;
  }

  // Moves the service's collection clock on.
  void Advance(std::chrono::nanoseconds d) { clockAhead_ += d.count(); }

  std::string dir_;
  std::atomic<int64_t> clockAhead_{0};
  std::string metaUrl_;  // the PostgreSQL database, "" with SQLite
  std::unique_ptr<Service> svc_;
  DriveRow drive_;
  std::string token_;
  std::map<uint32_t, uint64_t> batches_;
};

// A fixture whose tests run once per store: declare the tests with TEST_P
// and instantiate them with
//   INSTANTIATE_TEST_SUITE_P(Stores, Suite, ::testing::ValuesIn(kStores), StoreName);
template <class Base>
class OverStores : public Base, public ::testing::WithParamInterface<Store> {
 protected:
  Store store() const override { return this->GetParam(); }
};

// Operation builders.
inline proto::Attr FileAttr(uint64_t size = 0, int64_t mtime = 1000) {
  proto::Attr a;
  a.Mode = S_IFREG | 0644;
  a.Size = size;
  a.Mtime = a.Ctime = a.Atime = mtime;
  a.Nlink = 1;
  return a;
}
inline proto::Attr DirAttr() {
  proto::Attr a;
  a.Mode = S_IFDIR | 0755;
  a.Nlink = 2;
  return a;
}
inline proto::Op Create(uint64_t dir, uint64_t ino, const std::string& name, proto::Attr a,
                        uint64_t ver) {
  proto::Op o;
  o.Kind = proto::kOpCreate;
  o.Dir = dir;
  o.Ino = ino;
  o.Name = name;
  o.Attr = a;
  o.IsDir = (a.Mode & S_IFMT) == S_IFDIR;
  o.New = ver;
  o.Time = 5000;
  return o;
}
inline proto::Op Mkdir(uint64_t dir, uint64_t ino, const std::string& name, uint64_t ver) {
  return Create(dir, ino, name, DirAttr(), ver);
}
inline proto::Op Remove(uint64_t dir, uint64_t ino, const std::string& name, bool isDir = false) {
  proto::Op o;
  o.Kind = proto::kOpRemove;
  o.Dir = dir;
  o.Ino = ino;
  o.Name = name;
  o.IsDir = isDir;
  o.Time = 6000;
  return o;
}
inline proto::Op Rename(uint64_t dir, const std::string& name, uint64_t dir2,
                        const std::string& name2, uint64_t ino, uint64_t replaced = 0) {
  proto::Op o;
  o.Kind = proto::kOpRename;
  o.Dir = dir;
  o.Name = name;
  o.Dir2 = dir2;
  o.Name2 = name2;
  o.Ino = ino;
  o.Replaced = replaced;
  o.Time = 7000;
  return o;
}
inline proto::Op SetAttr(uint64_t dir, uint64_t ino, proto::Attr a, uint64_t base, uint64_t ver) {
  proto::Op o;
  o.Kind = proto::kOpSetAttr;
  o.Dir = dir;
  o.Ino = ino;
  o.Attr = a;
  o.Base = base;
  o.New = ver;
  return o;
}
inline proto::Op Write(uint64_t dir, uint64_t ino, proto::Attr a, std::vector<proto::Block> blocks,
                       uint64_t base, uint64_t ver) {
  proto::Op o;
  o.Kind = proto::kOpWrite;
  o.Dir = dir;
  o.Ino = ino;
  o.Attr = a;
  o.Blocks = std::move(blocks);
  o.Base = base;
  o.New = ver;
  return o;
}
inline uint64_t Ver(uint32_t client, uint32_t n) { return (uint64_t{client} << 32) | n; }

}  // namespace vantrel::service::testing
