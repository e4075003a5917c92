// Crash safety: the service runs as a child process, is killed with SIGKILL in
// the middle of a stream of commits, and is started again on the same data.
// Every acknowledged batch is there whole, and no batch is there in part.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "service/testing/child.h"
#include "service/testing/fixture.h"
#include "volume/client/rpc.h"
#include "volume/proto/keys.h"

namespace vantrel::service::testing {
namespace {

class CrashTest : public ::testing::TestWithParam<Store> {};

// Makes the data directory (and with meta, the PostgreSQL store) with the
// drive "home", and returns a token for it; "" after a failure it reports.
std::string MakeDrive(const std::string& data, const std::string& meta) {
  Options o;
  o.dataDir = data;
  o.meta = meta;
  o.create = true;
  auto svc = Service::Open(o);
  if (!svc.ok()) {
    ADD_FAILURE() << svc.status().message();
    return "";
  }
  if (!(*svc)->CreateDrive("home").ok()) {
    ADD_FAILURE() << "the drive was not made";
    return "";
  }
  auto t = (*svc)->AddToken("home");
  if (!t.ok()) {
    ADD_FAILURE() << t.status().message();
    return "";
  }
  return t->token;
}

TEST_P(CrashTest, AKilledServiceKeepsEveryAcknowledgedBatchAndNoHalfBatch) {
  std::string meta;
  if (GetParam() == Store::kPostgres) PG_TEST_DATABASE(meta);
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  std::string data = dir + "/data";
  const std::string token = MakeDrive(data, meta);
  ASSERT_FALSE(token.empty());

  auto child = std::make_unique<Child>(VANTREL_SERVICE_BIN, data, meta);
  ASSERT_FALSE(child->url().empty()) << "the service did not start";
  TestClient c(child->url(), token);
  ASSERT_TRUE(c.Hello("crash").ok());
  uint32_t client = c.client;

  // Batch n: a directory "b<n>" holding a file whose block is object n, and a
  // link "l<n>" in the root. All three or none may be there after the crash.
  std::mutex mu;
  std::condition_variable acked;
  uint64_t lastAcked = 0;  // guarded by mu
  std::thread sender([&] {
    uint64_t next = 0, end = 0;
    for (uint64_t n = 1;; ++n) {
      if (next + 2 > end) {
        proto::AllocResp a;
        if (!c.Call(proto::kAlloc, proto::Empty{}, &a).ok()) return;
        next = a.Start;
        end = a.Start + a.N;
      }
      std::string key = proto::BlockKey(client, static_cast<uint32_t>(n));
      std::string bytes(1000 + n, static_cast<char>('a' + n % 26));
      if (!c.PutObject(key, bytes).ok()) return;
      std::string name = std::to_string(n);
      proto::Op file = Create(next, next + 1, "f", FileAttr(bytes.size()), Ver(client, 2 * n + 1));
      file.Blocks = {proto::Block{0, key, 0, static_cast<int32_t>(bytes.size())}};
      proto::Op link = Create(kRootIno, next + 2, "l" + name, proto::Attr{S_IFLNK | 0777},
                              Ver(client, 2 * n + 2));
      link.Target = "b" + name;
      proto::CommitReq req;
      req.Batch = n;
      req.Nonce = n * 31 + 7;
      req.LastWins = true;
      req.Ops = {Mkdir(kRootIno, next, "b" + name, Ver(client, 2 * n)), file, link};
      req.Objects = {proto::Object{key, static_cast<int64_t>(bytes.size())}};
      next += 3;
      proto::CommitResp resp;
      if (!c.Call(proto::kCommit, req, &resp).ok() || !resp.Refused.empty()) return;
      {
        std::lock_guard lk(mu);
        lastAcked = n;
      }
      acked.notify_all();
    }
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(acked.wait_for(lk, std::chrono::seconds(120), [&] { return lastAcked >= 25; }));
  }
  child->Kill();  // while the sender's next batch is on its way
  sender.join();
  uint64_t acknowledged = lastAcked;

  child = std::make_unique<Child>(VANTREL_SERVICE_BIN, data, meta);
  ASSERT_FALSE(child->url().empty()) << "the service did not start again";
  TestClient after(child->url(), token);
  ASSERT_TRUE(after.Hello("after").ok());
  proto::WatchResp w;
  ASSERT_TRUE(after.Call(proto::kWatch, proto::WatchReq{{proto::WatchDir{kRootIno, 0}}}, &w).ok());
  ASSERT_EQ(w.Dirs.size(), 1u);
  std::map<std::string, proto::Entry> root;
  for (const auto& e : w.Dirs[0].Entries) root[e.Name] = e;
  uint64_t present = 0;
  for (uint64_t n = 1; n <= acknowledged + 1; ++n) {
    std::string name = std::to_string(n);
    bool dir = root.count("b" + name), link = root.count("l" + name);
    if (n <= acknowledged) {
      EXPECT_TRUE(dir && link) << "acknowledged batch " << n << " is lost";
    }
    EXPECT_EQ(dir, link) << "batch " << n << " is there in part";
    if (!dir) continue;
    present++;
    proto::WatchResp inner;
    ASSERT_TRUE(after.Call(proto::kWatch,
                           proto::WatchReq{{proto::WatchDir{root["b" + name].Ino, 0}}}, &inner)
                    .ok());
    ASSERT_EQ(inner.Dirs[0].Entries.size(), 1u) << "batch " << n << " is there in part";
    const proto::Entry& f = inner.Dirs[0].Entries[0];
    ASSERT_EQ(f.Blocks.size(), 1u);
    auto bytes = after.GetObject(f.Blocks[0].Key);
    ASSERT_TRUE(bytes.ok()) << bytes.status().message();
    EXPECT_EQ(bytes->size(), 1000 + n);
  }
  EXPECT_EQ(root.size(), 2 * present) << "nothing beyond the batches sent";
  // The batch counts agree with what is there.
  proto::PollResp p;
  ASSERT_TRUE(after.Call(proto::kPoll, proto::PollReq{}, &p).ok());
  EXPECT_EQ(p.Usage.Files, 3 * present);
  child.reset();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Stores, CrashTest, ::testing::ValuesIn(kStores), StoreName);

// Two service processes on one PostgreSQL store and one data directory; the
// mount names both. The one it talks to is killed with SIGKILL amid a stream
// of commits: the mount goes on through the other without a new Hello, and
// every acknowledged batch is there exactly once, none in part.
TEST(FailoverTest, AMountGoesOnThroughTheOtherInstanceWhenItsOwnIsKilled) {
  std::string meta;
  PG_TEST_DATABASE(meta);
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  std::string data = dir + "/data";
  const std::string token = MakeDrive(data, meta);
  ASSERT_FALSE(token.empty());
  auto first = std::make_unique<Child>(VANTREL_SERVICE_BIN, data, meta);
  Child second(VANTREL_SERVICE_BIN, data, meta);
  ASSERT_FALSE(first->url().empty() || second.url().empty()) << "the services did not start";

  client::ServiceClient c;
  c.conf.Server = first->url() + "," + second.url();
  c.conf.Token = token;
  proto::HelloResp h;
  ASSERT_TRUE(c.rpc(proto::kHello, proto::HelloReq{"failover", 0}, &h).ok());
  c.num = h.Client;

  // Batch n: a directory "b<n>" holding "s", and a link "l<n>" in the root.
  std::mutex mu;
  std::condition_variable acked;
  uint64_t lastAcked = 0;  // guarded by mu
  bool stop = false;       // guarded by mu
  std::string failure;     // guarded by mu
  std::thread sender([&] {
    uint64_t next = 0, end = 0;
    for (uint64_t n = 1;; ++n) {
      {
        std::lock_guard lk(mu);
        if (stop) return;
      }
      if (next + 2 > end) {
        proto::AllocResp a;
        if (Status st = c.rpc(proto::kAlloc, proto::Empty{}, &a); !st.ok()) {
          std::lock_guard lk(mu);
          failure = st.message();
          return;
        }
        next = a.Start;
        end = a.Start + a.N;
      }
      std::string name = std::to_string(n);
      proto::Op link = Create(kRootIno, next + 2, "l" + name, proto::Attr{S_IFLNK | 0777},
                              Ver(h.Client, 3 * n + 2));
      link.Target = "b" + name;
      proto::CommitReq req;
      req.Batch = n;
      req.Nonce = n * 31 + 7;
      req.LastWins = true;
      req.Ops = {Mkdir(kRootIno, next, "b" + name, Ver(h.Client, 3 * n)),
                 Mkdir(next, next + 1, "s", Ver(h.Client, 3 * n + 1)), link};
      next += 3;
      proto::CommitResp resp;
      Status st = c.rpc(proto::kCommit, req, &resp);
      std::lock_guard lk(mu);
      if (!st.ok() || !resp.Refused.empty() || !resp.Stale.empty()) {
        failure = st.ok() ? "batch " + name + " refused" : st.message();
        return;
      }
      lastAcked = n;
      acked.notify_all();
    }
  });
  auto ackedAtLeast = [&](uint64_t n) {
    std::unique_lock lk(mu);
    return acked.wait_for(lk, std::chrono::seconds(120),
                          [&] { return lastAcked >= n || !failure.empty(); }) &&
           failure.empty();
  };
  bool before = ackedAtLeast(20);
  uint64_t atKill = 0;
  {
    std::lock_guard lk(mu);
    atKill = lastAcked;
  }
  first->Kill();  // while the sender's next batch is on its way
  bool after = before && ackedAtLeast(atKill + 20);
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  c.stopCalls();
  sender.join();
  ASSERT_TRUE(before && after) << "the commits stopped: " << failure;
  EXPECT_EQ(c.server(), second.url());
  EXPECT_EQ(c.num.load(), h.Client) << "the mount kept its number";

  TestClient check(second.url(), token);
  ASSERT_TRUE(check.Hello("check").ok());
  proto::WatchResp w;
  ASSERT_TRUE(check.Call(proto::kWatch, proto::WatchReq{{proto::WatchDir{kRootIno, 0}}}, &w).ok());
  ASSERT_EQ(w.Dirs.size(), 1u);
  std::map<std::string, int> names;
  for (const auto& e : w.Dirs[0].Entries) names[e.Name]++;
  uint64_t acknowledged = 0;
  {
    std::lock_guard lk(mu);
    acknowledged = lastAcked;
  }
  for (uint64_t n = 1; n <= acknowledged; ++n) {
    std::string name = std::to_string(n);
    EXPECT_EQ(names["b" + name], 1) << "acknowledged batch " << n;
    EXPECT_EQ(names["l" + name], 1) << "acknowledged batch " << n;
  }
  size_t present = 0;
  for (const auto& [name, count] : names) present += name[0] == 'b';
  EXPECT_EQ(names.size(), 2 * present) << "a batch is there in part";
  proto::PollResp p;
  ASSERT_TRUE(check.Call(proto::kPoll, proto::PollReq{}, &p).ok());
  EXPECT_EQ(p.Usage.Files, 3 * present) << "the drive's counters count each batch once";
  std::filesystem::remove_all(dir);
}
}  // namespace
}  // namespace vantrel::service::testing
