/*
 * Runs the HTTP store against a real httplib server on a loopback port. Proxy keeps objects in a
 * map, records the requests its handler sees and can be told to refuse the next one or to stall
 * downloads. Each test starts its own Proxy, builds a store from Opts with the options under test,
 * then checks both the store's results and what the server saw. The Proxy is declared before the
 * store, so it outlives it.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "volume/http/stall.h"
#include "volume/objstore/http.h"

namespace vantrel::objstore {
namespace {

using namespace std::chrono_literals;

// The service's object proxy in the test's process, on a loopback port.
class Proxy {
 public:
  // One handler serves GET and PUT. It records the request first, then tries the stall, the forced
  // status and the map in that order, so a stalled GET leaves next unused.
  Proxy() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(req);
      std::string key = req.matches[1];
      if (stall && req.method == "GET") {
        // A few bytes of the declared length, then nothing until the test ends.
        res.set_content_provider(
            1000, "application/octet-stream",
            [this, sent = false](size_t, size_t, httplib::DataSink& sink) mutable {
              if (!sent) {
                sent = true;
                return sink.write("abc", 3);
              }
              while (!ending) std::this_thread::sleep_for(10ms);
              return false;
            });
        return;
      }
      if (next != 0) {
        // The status is used once and applies to either method. The white space around the body
        // lets the tests see that the error text is trimmed.
        res.status = next;
        res.set_content(" refused \n", "text/plain");
        next = 0;
        return;
      }
      if (req.method == "PUT") {
        // An existing key is refused without comparing bytes, which leaves it to HTTP::Put to tell
        // a repeat from a clash.
        if (objects.count(key)) {
          res.status = 412;
          return;
        }
        objects[key] = req.body;
        res.status = 201;
        return;
      }
      auto it = objects.find(key);
      if (it == objects.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");  // httplib serves ranges as 206
    };
    svr_.Get("/o/(.*)", handle);
    svr_.Put("/o/(.*)", handle);
    // Binding before the thread starts makes the port known to base(); the constructor then waits
    // until the server is running.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // ending has to be set first: a stalled provider loops until it sees the flag, and the join
  // could otherwise wait for it without end.
  ~Proxy() {
    ending = true;
    svr_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/o"; }
  httplib::Request last() {
    std::lock_guard<std::mutex> l(mu);
    return seen.back();
  }

  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::vector<httplib::Request> seen;
  int next = 0;  // the status of the next reply, when set
  std::atomic<bool> stall{false};   // GETs send 3 bytes of 1000, then nothing
  std::atomic<bool> ending{false};  // the proxy is going: stalled replies end

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

HTTP::Options Opts(const Proxy& p) {
  HTTP::Options o;
  o.Base = p.base();
  o.Token = "tok";
  return o;
}

TEST(ProxyStore, GetPutAndRanges) {
  Proxy p;
  HTTP s(Opts(p));
  ASSERT_TRUE(s.Put("blk/1/1", "hello proxy").ok());
  EXPECT_EQ(p.objects["blk/1/1"], "hello proxy");
  EXPECT_EQ(*s.Get("blk/1/1"), "hello proxy");
  // In the 11 bytes of "hello proxy" the second word starts at offset 6, so length 5 asks for
  // bytes 6 to 10, the last one included.
  auto r = s.GetRange("blk/1/1", 6, 5);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->bytes, "proxy");
  EXPECT_FALSE(r->whole);
  EXPECT_EQ(p.last().get_header_value("Range"), "bytes=6-10");
  auto missing = s.Get("blk/1/2");
  EXPECT_TRUE(missing.status().Is(ErrNotFound));
  EXPECT_EQ(missing.status().message(), "blk/1/2: object not found");
  ASSERT_TRUE(s.Put("blk/1/3", "").ok());  // an empty object
  EXPECT_EQ(*s.Get("blk/1/3"), "");
}

// A streamed download tells its sink the declared length once, before the
// first piece; a failed one hands nothing over.
TEST(ProxyStore, AStreamedGetTellsTheDeclaredLengthBeforeItsBytes) {
  struct Seen : Sink {
    std::vector<std::string> events;
    void Expect(int64_t n) override { events.push_back("expect " + std::to_string(n)); }
    Status Add(std::string_view piece) override {
      // Pieces in a row are folded into one event, because how the body is split depends on the
      // transport. A second Expect, or one after the bytes, would still show up in the list.
      if (events.empty() || events.back().rfind("bytes", 0) != 0) events.push_back("bytes");
      got.append(piece);
      return Status();
    }
    std::string got;
  };
  Proxy p;
  // 3 << 20 is 3145728 bytes, the length expected below.
  p.objects["blk/1/1"] = std::string(3 << 20, 'v');
  HTTP s(Opts(p));
  Seen seen;
  ASSERT_TRUE(s.GetTo("blk/1/1", seen).ok());
  EXPECT_EQ(seen.events, (std::vector<std::string>{"expect 3145728", "bytes"}));
  EXPECT_EQ(seen.got, p.objects["blk/1/1"]);
  // The 404 has to reach the caller as ErrNotFound without any event, not even the length of the
  // error reply.
  Seen none;
  EXPECT_TRUE(s.GetTo("blk/1/2", none).Is(ErrNotFound));
  EXPECT_TRUE(none.events.empty());
}

// A download in which nothing moves is given up by the stall guard, as at a
// signed URL; it would otherwise wait for the client's 300 s.
TEST(ProxyStore, StalledDownloadIsGivenUp) {
  Proxy p;
  p.stall = true;
  HTTP::Options o = Opts(p);
  // In nanoseconds, so one second.
  o.Stall = 1'000'000'000;
  HTTP s(o);
  const auto began = std::chrono::steady_clock::now();
  auto got = s.Get("blk/1/1");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.status().Is(http::ErrStalled)) << got.status().message();
  EXPECT_EQ(got.status().message(), "no byte moved for 1s: the request is given up");
  // The lower bound shows that the guard waited its full time, the upper one that the guard and
  // not the client's limit ended the request.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

TEST(ProxyStore, ExistingObjectOnPut) {
  Proxy p;
  p.objects["seg/2/1"] = "batch";
  HTTP s(Opts(p));
  // The same bytes stored again (a batch repeated after a crash): success.
  EXPECT_TRUE(s.Put("seg/2/1", "batch").ok());
  // Here the store gets a 412, reads "batch" back and finds that it differs from the new bytes.
  Status other = s.Put("seg/2/1", "other batch");
  EXPECT_TRUE(other.Is(ErrExists));
  EXPECT_EQ(other.message(), "seg/2/1: object exists with other content");
  // A 412 to a GET is just another status.
  p.next = 412;
  EXPECT_EQ(s.Get("seg/2/1").status().message(),
            "object GET seg/2/1: 412 Precondition Failed: refused");
  // The forced status is answered before the map is looked at, so this Put fails although its key
  // is free.
  p.next = 500;
  EXPECT_EQ(s.Put("seg/2/2", "x").message(),
            "object PUT seg/2/2: 500 Internal Server Error: refused");
}

TEST(ProxyStore, HeadersTokenClientNumberAndDrive) {
  Proxy p;
  p.objects["blk/1/1"] = "x";
  int n = 0;
  int64_t drive = 0;
  HTTP::Options o = Opts(p);
  // The counter in the token shows that the function is asked once for each of the two requests.
  o.TokenFunc = [&] { return "token" + std::to_string(++n); };
  // Captured by reference, so the assignment to drive further down reaches the store that already
  // exists.
  o.Drive = [&] { return drive; };
  HTTP s(o);
  ASSERT_TRUE(s.Get("blk/1/1").ok());
  auto first = p.last();
  EXPECT_EQ(first.get_header_value("Authorization"), "Bearer token1");
  // SetHeader sends one value under two names, and both are checked.
  EXPECT_EQ(first.get_header_value("X-Volume-Proto"), "4");
  EXPECT_EQ(first.get_header_value("X-Drive-Proto"), "4");
  EXPECT_FALSE(first.has_header("X-Volume-Client"));
  EXPECT_FALSE(first.has_header("X-Volume-Drive"));
  s.SetClient(7);
  // This is 2^62 + 1, which a double cannot hold exactly; the header must carry each digit.
  drive = 4611686018427387905;
  ASSERT_TRUE(s.Get("blk/1/1").ok());
  auto second = p.last();
  EXPECT_EQ(second.get_header_value("Authorization"), "Bearer token2");
  EXPECT_EQ(second.get_header_value("X-Volume-Client"), "7");
  EXPECT_EQ(second.get_header_value("X-Drive-Client"), "7");
  EXPECT_EQ(second.get_header_value("X-Volume-Drive"), "4611686018427387905");
}

TEST(ProxyStore, GateAndBadKeysSendNothing) {
  Proxy p;
  HTTP::Options o = Opts(p);
  bool refuse = true;
  o.Gate = [&]() -> Status { return refuse ? Status::Error("gate closed") : Status(); };
  HTTP s(o);
  EXPECT_EQ(s.Get("blk/1/1").status().message(), "gate closed");
  // With the gate open, the refusals that follow can come from the key check alone.
  refuse = false;
  for (std::string bad : {"../../admin", "blk/1/1?x=y", "blk/1/1#f", "blk/1/%2e%2e", ""})
    EXPECT_FALSE(s.Put(bad, "x").ok()) << bad;
  // Neither the closed gate nor a bad key, the empty one included, let a request reach the server.
  EXPECT_TRUE(p.seen.empty());
}

}  // namespace
}  // namespace vantrel::objstore
