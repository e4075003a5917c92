#include "volume/client/remote.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "volume/objstore/memstore.h"

namespace vantrel::client {
namespace {

constexpr int64_t kSec = 1'000'000'000;

TEST(Following, KeysSignedTogether) {
  struct Case {
    std::string key;
    size_t count;
    std::vector<std::string> want;
  } cases[] = {
      {"blk/1/7", 3, {"blk/1/7", "blk/1/8", "blk/1/9"}},
      {"blk/1/99", 2, {"blk/1/99", "blk/1/100"}},
      {"seg/2/5", 1, {"seg/2/5"}},
      {"blk/1/x", 32, {"blk/1/x"}},
      {"blk/1/", 32, {"blk/1/"}},
      {"plain", 32, {"plain"}},
      {"blk/1/-3", 32, {"blk/1/-3"}},
      {"blk/1/007", 2, {"blk/1/7", "blk/1/8"}},
      {"blk/1/18446744073709551615", 3, {"blk/1/18446744073709551615"}},
  };
  for (const auto& c : cases) EXPECT_EQ(following(c.key, c.count), c.want) << c.key;
}

// The proxy: an in-memory store that counts what it was asked.
class FakeProxy : public ProxyStore {
 public:
  Result<std::string> Get(const std::string& key) override {
    ++gets;
    return mem.Get(key);
  }
  Status Put(const std::string& key, std::string_view b) override {
    ++puts;
    return mem.Put(key, b);
  }
  Result<objstore::RangeReply> GetRange(const std::string& key, int64_t off, int64_t n) override {
    ++gets;
    return mem.GetRange(key, off, n);
  }
  void SetClient(uint32_t n) override { client = n; }
  objstore::MemStore mem;
  int gets = 0, puts = 0;
  uint32_t client = 0;
};

// The service's Sign and the object store behind signed URLs.
class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() {
    auto proxy = std::make_unique<FakeProxy>();
    proxy_ = proxy.get();
    remote::Options o;
    o.proxy = std::move(proxy);
    o.now = [this] { return now_; };
    o.refused = [this] { return refused_; };
    o.sign = [this](const proto::SignReq& req) -> Result<proto::SignResp> {
      if (signHook_) signHook_();
      std::lock_guard<std::mutex> l(signsMu_);
      signs_.push_back(req);
      if (!signFail_.ok()) return signFail_;
      proto::SignResp r;
      r.Proxy = signProxy_;
      r.Expires = expires_;
      for (const auto& k : req.Put) r.Put.push_back(URL(k));
      for (const auto& k : req.Get) r.Get.push_back(URL(k));
      if (dropOne_ && !r.Get.empty()) r.Get.pop_back();
      return r;
    };
    o.exchange = [this](const std::string& method, const std::string& url, std::string_view payload,
                        const std::string& range) -> Result<ObjReply> {
      asked_.push_back(method + " " + url + (range.empty() ? "" : " " + range));
      if (auto r = Refusal()) return *r;
      std::string key = KeyOf(url);
      if (method == "PUT") {
        if (objects_.count(key)) return ObjReply{412, "exists"};
        objects_[key] = std::string(payload);
        return ObjReply{200, ""};
      }
      auto it = objects_.find(key);
      if (it == objects_.end()) return ObjReply{404, "no such object"};
      if (range.empty()) return ObjReply{200, it->second};
      return ObjReply{206, "<range " + range + ">"};
    };
    o.stream = [this](const std::string& url, objstore::Sink& sink) -> Result<ObjReply> {
      asked_.push_back("STREAM " + url);
      if (auto r = Refusal()) return *r;
      auto it = objects_.find(KeyOf(url));
      if (it == objects_.end()) return ObjReply{404, "no such object"};
      for (size_t at = 0; at < it->second.size(); at += 3)
        RETURN_IF_ERROR(sink.Add(std::string_view(it->second).substr(at, 3)));
      return ObjReply{200, ""};
    };
    r_ = std::make_unique<remote>(std::move(o));
  }
  // The next queued refusal, if any.
  std::optional<ObjReply> Refusal() {
    if (statuses_.empty()) return std::nullopt;
    ObjReply r{statuses_.front(), "  denied\n"};
    statuses_.pop_front();
    return r;
  }
  static std::string KeyOf(const std::string& url) {
    std::string key = url.substr(std::string("https://store/").size());
    return key.substr(0, key.find('?'));
  }
  std::string URL(const std::string& key) {
    return "https://store/" + key + "?sig=" + std::to_string(++sigs_);
  }

  int64_t now_ = 1000 * kSec;
  int64_t expires_ = 1000 + 3600;  // seconds
  bool signProxy_ = false;
  bool refused_ = false;  // the service refuses the mount
  bool dropOne_ = false;
  Status signFail_;
  int sigs_ = 0;
  std::function<void()> signHook_;  // runs as a Sign call begins, on its thread
  std::mutex signsMu_;  // signs_ and signFail_ while other threads sign
  std::vector<proto::SignReq> signs_;
  std::vector<std::string> asked_;
  std::deque<int> statuses_;
  std::map<std::string, std::string> objects_;
  FakeProxy* proxy_;
  std::unique_ptr<remote> r_;
};

// Collects what a streamed GET hands over, piece by piece.
struct Collect : objstore::Sink {
  Status Add(std::string_view piece) override {
    pieces.emplace_back(piece);
    return Status();
  }
  std::vector<std::string> pieces;
};

// A streamed GET hands over only the body of the reply that carries the
// object: a refusal is signed again (once) before anything reaches the sink,
// a missing object is ErrNotFound, and through the proxy the object comes
// whole in one piece.
TEST_F(RemoteTest, AStreamedGetHandsOverOnlyTheObjectsBody) {
  objects_["blk/2/1"] = "abcdefgh";
  statuses_ = {403};
  Collect got;
  ASSERT_TRUE(r_->GetTo("blk/2/1", got).ok());
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"abc", "def", "gh"}));
  EXPECT_EQ(signs_.size(), 2u);

  Collect none;
  statuses_ = {403, 403};
  Status refused = r_->GetTo("blk/2/1", none);
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.message(), "fetch blk/2/1: 403: denied");
  EXPECT_TRUE(r_->GetTo("blk/2/9", none).Is(objstore::ErrNotFound));
  EXPECT_TRUE(none.pieces.empty());

  signProxy_ = true;
  now_ += 3600 * kSec;  // the URLs held expire: the next Sign answers Proxy
  ASSERT_TRUE(proxy_->mem.Put("blk/2/1", "abcdefgh").ok());
  Collect proxied;
  ASSERT_TRUE(r_->GetTo("blk/2/1", proxied).ok());
  EXPECT_EQ(proxied.pieces, std::vector<std::string>{"abcdefgh"});
  EXPECT_EQ(proxy_->gets, 1);
}

TEST_F(RemoteTest, BlockKeysAreSignedThirtyTwoAtATimeSegmentsAlone) {
  objects_["blk/1/5"] = "five";
  objects_["blk/1/6"] = "six";
  objects_["seg/1/5"] = "segment";
  EXPECT_EQ(*r_->Get("blk/1/5"), "five");
  EXPECT_EQ(*r_->Get("blk/1/6"), "six");  // signed with the first
  ASSERT_EQ(signs_.size(), 1u);
  EXPECT_EQ(signs_[0].Get.size(), 32u);
  EXPECT_EQ(signs_[0].Get.back(), "blk/1/36");
  EXPECT_EQ(*r_->Get("seg/1/5"), "segment");
  ASSERT_EQ(signs_.size(), 2u);
  EXPECT_EQ(signs_[1].Get, std::vector<std::string>{"seg/1/5"});
  // Uploads sign the following keys too.
  EXPECT_TRUE(r_->Put("blk/1/40", "x").ok());
  ASSERT_EQ(signs_.size(), 3u);
  EXPECT_EQ(signs_[2].Put.size(), 32u);
}

TEST_F(RemoteTest, AURLWithExactlyTheMarginLeftIsSignedAgain) {
  objects_["seg/1/1"] = "a";
  ASSERT_TRUE(r_->Get("seg/1/1").ok());
  now_ = (expires_ - 301) * kSec;
  ASSERT_TRUE(r_->Get("seg/1/1").ok());
  EXPECT_EQ(signs_.size(), 1u);
  now_ = (expires_ - 300) * kSec;
  ASSERT_TRUE(r_->Get("seg/1/1").ok());
  EXPECT_EQ(signs_.size(), 2u);
}

TEST_F(RemoteTest, ProxyAnswerSendsEverythingToTheProxyForGood) {
  objects_["blk/1/1"] = "signed";
  proxy_->mem.Set("blk/1/1", "proxied");
  proxy_->mem.Set("seg/1/1", "seg via proxy");
  ASSERT_EQ(*r_->Get("blk/1/1"), "signed");  // blk/1/1 now has a cached URL
  signProxy_ = true;
  EXPECT_EQ(*r_->Get("seg/1/1"), "seg via proxy");
  EXPECT_TRUE(r_->usingProxy());
  signProxy_ = false;
  EXPECT_EQ(*r_->Get("blk/1/1"), "proxied");  // even with its URL cached
  EXPECT_TRUE(r_->Put("blk/1/9", "up").ok());
  EXPECT_EQ(proxy_->puts, 1);
  EXPECT_EQ(signs_.size(), 2u);  // nothing signed since
  r_->SetClient(42);
  EXPECT_EQ(proxy_->client, 42u);
}

TEST_F(RemoteTest, GetStatuses) {
  objects_["seg/1/1"] = "abcdef";
  auto whole = r_->GetRange("seg/1/1", 0, 0);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->whole);
  auto part = r_->GetRange("seg/1/1", 2, 3);
  ASSERT_TRUE(part.ok());
  EXPECT_FALSE(part->whole);
  EXPECT_EQ(part->bytes, "<range bytes=2-4>");
  auto missing = r_->Get("seg/1/2");
  EXPECT_TRUE(missing.status().Is(objstore::ErrNotFound));
  EXPECT_EQ(missing.status().message(), "seg/1/2: object not found");
  statuses_ = {500};
  EXPECT_EQ(r_->Get("seg/1/1").status().message(), "fetch seg/1/1: 500: denied");
}

TEST_F(RemoteTest, Forbidden) {
  objects_["seg/1/1"] = "abc";
  ASSERT_TRUE(r_->Get("seg/1/1").ok());
  statuses_ = {403};  // the URL is refused once: signed again, tried again
  EXPECT_EQ(*r_->Get("seg/1/1"), "abc");
  EXPECT_EQ(signs_.size(), 2u);
  statuses_ = {403, 403};
  EXPECT_EQ(r_->Get("seg/1/1").status().message(), "fetch seg/1/1: 403: denied");
  EXPECT_EQ(signs_.size(), 3u);  // the cached URL, then one fresh signature
  EXPECT_EQ(asked_.size(), 5u);
}

TEST_F(RemoteTest, PutOfAnExistingObject) {
  objects_["blk/1/1"] = "same";
  EXPECT_TRUE(r_->Put("blk/1/1", "same").ok());
  Status other = r_->Put("blk/1/1", "other");
  EXPECT_TRUE(other.Is(objstore::ErrExists));
  EXPECT_EQ(other.message(), "blk/1/1: object exists with other content");
  statuses_ = {503};
  EXPECT_EQ(r_->Put("blk/1/2", "x").message(), "store blk/1/2: 503: denied");
  // Every upload URL is used once.
  EXPECT_TRUE(r_->Put("blk/1/2", "x").ok());
  EXPECT_EQ(asked_.back().substr(0, 25), "PUT https://store/blk/1/2");
  EXPECT_GE(signs_.size(), 3u);
}

TEST_F(RemoteTest, SignFailures) {
  dropOne_ = true;
  EXPECT_EQ(r_->Get("blk/1/1").status().message(), "Sign: 31 URLs for 32 keys");
  r_->Presign({"seg/1/1", "seg/1/2"});  // stores nothing
  dropOne_ = false;
  signFail_ = Status::Error("service down");
  EXPECT_EQ(r_->Get("seg/1/1").status().message(), "service down");
  r_->Presign({"seg/1/3"});  // reports nothing
  signFail_ = Status();
  objects_["seg/1/1"] = "a";
  size_t before = signs_.size();
  ASSERT_TRUE(r_->Get("seg/1/1").ok());
  EXPECT_EQ(signs_.size(), before + 1);
}

TEST_F(RemoteTest, PresignedURLsServeLaterGets) {
  objects_["seg/1/1"] = "a";
  objects_["seg/1/2"] = "b";
  r_->Presign({"seg/1/1", "seg/1/2", "../etc"});
  ASSERT_EQ(signs_.size(), 1u);
  EXPECT_EQ(signs_[0].Get, (std::vector<std::string>{"seg/1/1", "seg/1/2"}));
  EXPECT_EQ(*r_->Get("seg/1/2"), "b");
  EXPECT_EQ(signs_.size(), 1u);
}

TEST_F(RemoteTest, KeysOfNoKnownFormAreRefused) {
  for (std::string bad : {"../x", "blk/1/2?x", "blk/1/2/../3", ""}) {
    EXPECT_FALSE(r_->Get(bad).ok()) << bad;
    EXPECT_FALSE(r_->Put(bad, "x").ok()) << bad;
  }
  EXPECT_TRUE(signs_.empty());
  EXPECT_TRUE(asked_.empty());
}


// A Get of a key that a Presign is signing waits for that call instead of
// sending a Sign of its own; when that call fails, it signs for itself.
TEST_F(RemoteTest, AGetWaitsForThePresignOfItsKey) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the presign fails" : "the presign succeeds");
    const std::string key = fails ? "seg/1/2" : "seg/1/1";
    objects_[key] = "a";
    {
      std::lock_guard<std::mutex> l(signsMu_);
      signs_.clear();
      signFail_ = fails ? Status::Error("service down") : Status();
    }
    std::mutex gateMu;
    std::condition_variable gateCond;
    bool entered = false, open = false;
    signHook_ = [&] {
      std::unique_lock<std::mutex> l(gateMu);
      if (entered) {
        // A later call (the Get's own) succeeds.
        std::lock_guard<std::mutex> s(signsMu_);
        signFail_ = Status();
        return;
      }
      entered = true;  // the first call (the presign's) is held until open
      gateCond.notify_all();
      gateCond.wait(l, [&] { return open; });
    };
    std::thread presign([&] { r_->Presign({key}); });
    {
      std::unique_lock<std::mutex> l(gateMu);
      gateCond.wait(l, [&] { return entered; });
    }
    Result<std::string> got = Status::Error("not yet");
    std::thread get([&] { got = r_->Get(key); });
    // A Get that did not wait would sign and finish meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard<std::mutex> l(signsMu_);
      EXPECT_TRUE(signs_.empty()) << "the Get sent a Sign of its own";
    }
    {
      std::lock_guard<std::mutex> l(gateMu);
      open = true;
      gateCond.notify_all();
    }
    presign.join();
    get.join();
    signHook_ = nullptr;
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, "a");
    std::lock_guard<std::mutex> l(signsMu_);
    EXPECT_EQ(signs_.size(), fails ? 2u : 1u);
  }
}


// While the service refuses the mount, no URL signed before is used: every
// transfer asks for a signature, and fails with the service's refusal.
TEST_F(RemoteTest, URLsSignedBeforeTheServiceRefusedTheMountAreNotUsed) {
  objects_["seg/1/1"] = "a";
  ASSERT_TRUE(r_->Get("seg/1/1").ok());
  refused_ = true;
  signFail_ = Status::Error("Sign: 401 Unauthorized: the access token is not valid", 401);
  EXPECT_EQ(r_->Get("seg/1/1").status().code(), 401);
  EXPECT_EQ(r_->Put("blk/1/3", "x").code(), 401);
  EXPECT_EQ(asked_.size(), 1u) << "no request went out with the old URL";
  refused_ = false;
  signFail_ = Status();
  EXPECT_EQ(*r_->Get("seg/1/1"), "a");
  EXPECT_EQ(signs_.size(), 3u) << "the URL kept from before serves again";
}

}  // namespace
}  // namespace vantrel::client
