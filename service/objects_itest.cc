// Object traffic against the running service: signed URLs under "/s/", the
// proxy under "/o/", ranges, puts of existing keys and keys outside the two
// forms.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "service/testing/fixture.h"
#include "volume/proto/keys.h"

namespace vantrel::service::testing {
namespace {

class ObjectsTest : public ServiceFixture {
 protected:
  // The path and query of a URL the service signed.
  static std::string PathOf(const std::string& url) {
    size_t scheme = url.find("//");
    return url.substr(url.find('/', scheme + 2));
  }

  proto::SignResp Sign(TestClient& c, std::vector<std::string> put, std::vector<std::string> get) {
    proto::SignResp r;
    Status st = c.Call(proto::kSign, proto::SignReq{std::move(put), std::move(get)}, &r);
    EXPECT_TRUE(st.ok()) << st.message();
    return r;
  }

  // A client that carries no token and no protocol header, as a signed URL is used.
  TestClient Anonymous() {
    TestClient t(svc_->url(), "");
    t.proto = "";
    return t;
  }
};

TEST_F(ObjectsTest, SignedUrlsCarryObjectsBothWays) {
  auto a = Mount("a");
  std::string key = proto::BlockKey(a->client, 1);
  proto::SignResp s = Sign(*a, {key}, {key});
  ASSERT_FALSE(s.Proxy);
  ASSERT_EQ(s.Put.size(), 1u);
  ASSERT_EQ(s.Get.size(), 1u);
  EXPECT_GT(s.Expires, 0);
  EXPECT_EQ(s.Put[0].rfind(svc_->url() + "/s/" + key, 0), 0u) << s.Put[0];

  TestClient anon = Anonymous();
  std::string bytes(100000, 'q');
  bytes[5] = 'x';
  EXPECT_EQ(anon.Put(PathOf(s.Put[0]), bytes).status, 200);
  Raw got = anon.Get(PathOf(s.Get[0]));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  Raw part = anon.Get(PathOf(s.Get[0]), {{"Range", "bytes=5-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "xqqqq");

  // A URL signed for downloads does not upload, nor for another key.
  EXPECT_EQ(anon.Put(PathOf(s.Get[0]), "other").status, 403);
  std::string other = PathOf(s.Get[0]);
  other.replace(other.find(key), key.size(), proto::BlockKey(a->client, 2));
  Raw wrongKey = anon.Get(other);
  EXPECT_EQ(wrongKey.status, 403) << other << ": " << wrongKey.body;
}

TEST_F(ObjectsTest, TamperedOrExpiredSignaturesAreRefused) {
  auto a = Mount("a");
  std::string key = proto::BlockKey(a->client, 1);
  ASSERT_TRUE(a->PutObject(key, "abc").ok());
  std::string path = PathOf(Sign(*a, {}, {key}).Get[0]);
  TestClient anon = Anonymous();
  ASSERT_EQ(anon.Get(path).status, 200);

  auto replaced = [&](const std::string& param, const std::string& value) {
    size_t at = path.find(param + "=");
    size_t end = path.find('&', at);
    std::string p = path;
    p.replace(at, (end == std::string::npos ? p.size() : end) - at, param + "=" + value);
    return p;
  };
  std::string sig = path.substr(path.find("sig=") + 4);
  sig[0] = sig[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"a changed signature", replaced("sig", sig)},
      {"a later expiry", replaced("e", "99999999999")},
      {"another drive", replaced("d", std::to_string(drive_.id + 1))},
      {"no signature", "/s/" + key},
      {"an expiry in the past, signed", ""},
  };
  // A URL the service signed that has run out.
  {
    Options o;
    o.dataDir = dir_ + "/data";
    o.signFor = std::chrono::seconds(-10);
    o.keepAlive = std::chrono::seconds(1);
    svc_->Stop();
    svc_.reset();
    auto s = Service::Open(o);
    ASSERT_TRUE(s.ok());
    svc_ = std::move(*s);
    ASSERT_TRUE(svc_->Start("127.0.0.1:0").ok());
    TestClient c(svc_->url(), token_);
    ASSERT_TRUE(c.Hello("b").ok());
    cases[4].path = PathOf(Sign(c, {}, {key}).Get[0]);
  }
  TestClient fresh(svc_->url(), "");
  fresh.proto = "";
  for (const auto& tc : cases) {
    Raw r = fresh.Get(tc.path);
    EXPECT_EQ(r.status, 403) << tc.name << ": " << r.body;
  }
}

TEST_F(ObjectsTest, TheProxyServesRangesAndChecksTheMount) {
  auto a = Mount("a");
  std::string key = proto::BlockKey(a->client, 3);
  ASSERT_TRUE(a->PutObject(key, "0123456789").ok());
  Raw r = a->Get("/o/" + key, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "234");
  EXPECT_EQ(a->Get("/o/" + key).body, "0123456789");
  EXPECT_EQ(a->Get("/o/" + proto::BlockKey(a->client, 4)).status, 404);

  // The mount number must be one of the token's drive.
  ASSERT_TRUE(svc_->CreateDrive("other").ok());
  TestClient o(svc_->url(), svc_->AddToken("other")->token);
  ASSERT_TRUE(o.Hello("o").ok());
  o.client = a->client;
  Raw foreign = o.Get("/o/" + key);
  EXPECT_EQ(foreign.status, 401);
  EXPECT_NE(foreign.body.find("unknown client"), std::string::npos);
  // Objects are kept per drive: the other drive does not see this one's.
  TestClient o2(svc_->url(), o.token);
  ASSERT_TRUE(o2.Hello("o2").ok());
  EXPECT_EQ(o2.Get("/o/" + key).status, 404);
  TestClient none(svc_->url(), "");
  EXPECT_EQ(none.Get("/o/" + key).status, 401);
}

TEST_F(ObjectsTest, AnExistingKeyTakesOnlyTheSameBytes) {
  auto a = Mount("a");
  std::string key = proto::BlockKey(a->client, 1);
  ASSERT_TRUE(a->PutObject(key, "same").ok());
  EXPECT_TRUE(a->PutObject(key, "same").ok());
  Raw other = a->Put("/o/" + key, "diff");
  EXPECT_EQ(other.status, 412);
  Raw longer = a->Put("/o/" + key, "same and more");
  EXPECT_EQ(longer.status, 412);
  EXPECT_EQ(*a->GetObject(key), "same");
}

TEST_F(ObjectsTest, KeysOutsideTheTwoFormsNeverReachTheDisk) {
  auto a = Mount("a");
  const char* bad[] = {"blk/1/../../secret", "blk/01/2", "blk/1", "seg/1/2/3", "tmp/1/2",
                       "blk/1/2%2F..", "blk/-1/2", "blk/1/18446744073709551616x"};
  for (const char* key : bad) {
    Raw put = a->Put(std::string("/o/") + key, "x");
    EXPECT_TRUE(put.status == 400 || put.status == 404) << key << ": " << put.status;
    Raw get = a->Get(std::string("/o/") + key);
    EXPECT_TRUE(get.status == 400 || get.status == 404) << key << ": " << get.status;
    proto::SignResp s;
    EXPECT_EQ(a->Call(proto::kSign, proto::SignReq{{key}, {}}, &s).code(), 400) << key;
  }
  // Nothing but the object directory's own folders was made.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/data/objects"))
    EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST_F(ObjectsTest, WithoutSigningObjectsGoThroughTheProxy) {
  svc_->Stop();
  svc_.reset();
  Options o;
  o.dataDir = dir_ + "/data";
  o.sign = false;
  o.keepAlive = std::chrono::seconds(1);
  auto s = Service::Open(o);
  ASSERT_TRUE(s.ok());
  svc_ = std::move(*s);
  ASSERT_TRUE(svc_->Start("127.0.0.1:0").ok());
  auto a = Mount("a");
  proto::SignResp r = Sign(*a, {proto::BlockKey(a->client, 1)}, {});
  EXPECT_TRUE(r.Proxy);
  EXPECT_TRUE(r.Put.empty());
}

// An upload whose sender dies midway (its body ends before its declared
// length) stores nothing: the sender's next upload of the key, with its
// whole bytes, is taken.
TEST_F(ObjectsTest, AnUploadCutShortStoresNothing) {
  auto a = Mount("a");
  std::string key = proto::BlockKey(a->client, 1);
  proto::SignResp s = Sign(*a, {key}, {key});
  ASSERT_EQ(s.Put.size(), 1u);
  const std::string bytes(100000, 'w');
  {
    const std::string url = svc_->url();
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string head = "PUT " + PathOf(s.Put[0]) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       "Content-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
    std::string sent = head + bytes.substr(0, 40000);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    ::close(fd);  // the sender is gone
  }
  // Let the service take the cut request to its end first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TestClient anon = Anonymous();
  EXPECT_EQ(anon.Get(PathOf(s.Get[0])).status, 404) << "nothing of the cut body is stored";
  EXPECT_EQ(anon.Put(PathOf(s.Put[0]), bytes).status, 200);
  EXPECT_EQ(anon.Get(PathOf(s.Get[0])).body, bytes);
}

}  // namespace
}  // namespace vantrel::service::testing
