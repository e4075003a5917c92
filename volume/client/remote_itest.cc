// The signed-URL store over loopback HTTP: an object server in the test's
// process stands for the store that signed URLs point at.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "volume/client/remote.h"
#include "volume/objstore/http.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;

// Runs the store against real HTTP on loopback, where the exchange that talks to signed URLs is
// itself under test. ObjectServer keeps uploaded bytes in a map and serves them under /s/, while
// /stall/ begins a reply and then goes quiet. The fixture's make builds a store whose Sign is a
// lambda turning each key into a URL of the test's choice, so a test picks the server's behaviour
// by picking the URL. Handlers run on the server's threads and share the map and the release flag
// under mu.
class ObjectServer {
 public:
  ObjectServer() {
    svr_.Get("/s/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu);
      // The route matches the path without its query, so "/s/blk/1/1?sig=SECRET" looks up
      // "blk/1/1".
      auto it = objects.find(req.matches[1]);
      if (it == objects.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    svr_.Put("/s/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu);
      ifNoneMatch = req.get_header_value("If-None-Match");
      std::string key = req.matches[1];
      // An existing key is refused with 412 whatever the new bytes are; telling equal content from
      // different content is left to the store.
      if (objects.count(key) && ifNoneMatch == "*") {
        res.status = 412;
        return;
      }
      objects[key] = req.body;
    });
    // Sends the head and a few bytes, then nothing until released.
    svr_.Get("/stall/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t off, httplib::DataSink& sink) {
                                         // off counts the body bytes sent so far: the first call
                                         // sends ten, and the next, at off 10, blocks. Waiting
                                         // gives up mu, so other handlers can go on.
                                         if (off == 0) return sink.write("0123456789", 10);
                                         std::unique_lock<std::mutex> l(mu);
                                         freed.wait_for(l, 60s, [this] { return released; });
                                         sink.done();
                                         return true;
                                       });
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so url() has its number; the loop below then
    // holds the constructor until the server is running.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ObjectServer() {
    // A handler still waiting in /stall/ would hold up the join for as long as 60 s, so it is
    // freed first.
    release();
    svr_.stop();
    thread_.join();
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    freed.notify_all();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::mutex mu;
  std::condition_variable freed;
  bool released = false;
  std::map<std::string, std::string> objects;
  std::string ifNoneMatch;

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

class RemoteHTTPTest : public ::testing::Test {
 protected:
  std::unique_ptr<remote> make(std::function<std::string(const std::string&)> urlOf,
                               int64_t stall = kObjStallForTests) {
    remote::Options o;
    objstore::HTTP::Options po;
    // No route serves /o, so a request that strayed to the proxy could not find an object there.
    po.Base = srv_.url("/o");
    po.Client = &hc_;
    o.proxy = std::make_unique<objstore::HTTP>(po);
    o.now = [] { return int64_t{1000} * 1'000'000'000; };
    o.sign = [urlOf](const proto::SignReq& req) -> Result<proto::SignResp> {
      proto::SignResp r;
      // Seconds, while now is in nanoseconds: the clock stands at 1000 s and URLs expire at 4600
      // s, which leaves 3600 s, well over the 300 s margin.
      r.Expires = 1000 + 3600;
      for (const auto& k : req.Put) r.Put.push_back(urlOf(k));
      for (const auto& k : req.Get) r.Get.push_back(urlOf(k));
      return r;
    };
    o.exchange = HTTPExchange(&hc_, nullptr, 0ns, stall);
    return std::make_unique<remote>(std::move(o));
  }
  static constexpr int64_t kObjStallForTests = 30'000'000'000;

  ObjectServer srv_;
  // The exchange and the proxy keep a pointer to this client, so a store from make must not
  // outlive the fixture.
  http::Client hc_;
};

TEST_F(RemoteHTTPTest, ObjectsThroughSignedURLs) {
  auto r = make([&](const std::string& k) { return srv_.url("/s/" + k + "?sig=SECRET"); });
  ASSERT_TRUE(r->Put("blk/1/1", "signed bytes").ok());
  EXPECT_EQ(srv_.ifNoneMatch, "*");
  EXPECT_EQ(*r->Get("blk/1/1"), "signed bytes");
  // Offset 7 and length 5 cover bytes 7 to 11 of "signed bytes". The handler sets the whole object
  // and the HTTP library cuts out the range.
  auto part = r->GetRange("blk/1/1", 7, 5);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->bytes, "bytes");
  EXPECT_FALSE(part->whole);
  EXPECT_TRUE(r->Put("blk/1/1", "signed bytes").ok());  // stored already, same bytes
  EXPECT_TRUE(r->Put("blk/1/1", "other").Is(objstore::ErrExists));
  EXPECT_TRUE(r->Get("blk/1/2").status().Is(objstore::ErrNotFound));
  ASSERT_TRUE(r->Put("blk/1/3", "").ok());
  EXPECT_EQ(*r->Get("blk/1/3"), "");
}

TEST_F(RemoteHTTPTest, URLsOfOtherSchemesAreNeverUsed) {
  for (std::string bad :
       {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "/s/relative"}) {
    auto r = make([&](const std::string&) { return bad; });
    EXPECT_EQ(r->Get("seg/1/1").status().message(), "a signed URL that is no URL") << bad;
    EXPECT_EQ(r->Put("seg/1/1", "x").message(), "a signed URL that is no URL") << bad;
  }
}

TEST_F(RemoteHTTPTest, TransportErrorsNameNoURL) {
  // Nothing is expected to listen on port 1, so the connection itself fails.
  auto r = make([](const std::string& k) { return "http://127.0.0.1:1/s/" + k + "?sig=SECRET"; });
  Status st = r->Get("seg/1/1").status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().find("SECRET"), std::string::npos) << st.message();
  EXPECT_EQ(st.message().find("127.0.0.1:1"), std::string::npos) << st.message();
}

TEST_F(RemoteHTTPTest, ReplyThatStopsIsGivenUp) {
  // A stall limit of 300 ms, far below the 60 s the handler may wait, so the guard ends the
  // request first, although ten bytes had arrived.
  auto r = make([&](const std::string& k) { return srv_.url("/stall/" + k); }, 300'000'000);
  Status st = r->Get("blk/1/1").status();
  EXPECT_EQ(st.message(), "no byte moved for 300ms: the request is given up");
  srv_.release();
}

}  // namespace
}  // namespace vantrel::client
