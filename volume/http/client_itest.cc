/*
 * Runs Client against a real httplib server inside the test process and checks both the replies
 * and what the server received. Except for the test on error texts, each test starts its own
 * Server, registers handlers on it, calls Do and then reads the variables that the handlers filled
 * in by reference. Handlers that must outlast an exchange block in Hold, and the Server's
 * destructor wakes them so that its thread can be joined. Failures are told apart by error
 * identity, with the message printed when a check fails.
 */
#include "volume/http/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;

// An in-process HTTP server on a free loopback port, stopped by the destructor.
class Server {
 public:
  Server() {
    // Binding comes before the thread starts, so the kernel's choice of port is already in port_
    // when url() is first called.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // Started in the constructor's body, not in an initializer: mu_, released_ and free_ are
    // declared after thread_ and must exist before a handler can wait on them.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
    // One request served to the end before any test's: the library sets some
    // of its state up on the first request it serves, in a worker thread, and
    // it is built without the thread sanitizer, which then cannot see how a
    // later worker comes to read that state and reports a race between two of
    // its workers when a test's first two requests are served side by side.
    httplib::Client(url("")).Get("/");
  }
  // The order matters: the listening thread ends only after its workers finish, so a handler still
  // waiting in Hold would delay join() by up to 20 s if Release did not come first.
  ~Server() {
    Release();
    svr_.stop();
    thread_.join();
  }
  httplib::Server& svr() { return svr_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Handlers that hold their reply wait here until Release (or the end).
  void Hold() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers a Release that came before the wait as well as spurious wakeups; the 20
    // s limit keeps a broken test from hanging forever.
    released_.wait_for(lock, 20s, [this] { return free_; });
  }
  // free_ is never set back, so after the first Release every later Hold returns at once.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    free_ = true;
    released_.notify_all();
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable released_;
  bool free_ = false;
};

TEST(Client, PostSendsHeadersAndBodyAndReadsTheReply) {
  Server s;
  httplib::Headers seen;
  std::string seenBody;
  s.svr().Post("/c/Hello", [&](const httplib::Request& r, httplib::Response& w) {
    seen = r.headers;
    seenBody = r.body;
    w.status = 418;
    w.set_header("X-Volume-Instance", "7");
    w.set_content("short and stout", "text/plain");
  });
  Client c;
  Request req;
  req.method = "POST";
  req.url = s.url("/c/Hello");
  req.headers.emplace("Authorization", "Bearer tok");
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end.
  std::string body("\x00\x01binary", 8);
  req.body = body;
  Result<Reply> r = c.Do(req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->statusLine(), "418 I'm a teapot");
  // Looked up in lower case on purpose: the server set it in mixed case, and header names compare
  // without regard to case.
  EXPECT_EQ(r->header("x-volume-instance"), "7");
  EXPECT_EQ(r->body, "short and stout");
  EXPECT_EQ(seenBody, body);
  EXPECT_EQ(seen.find("Authorization")->second, "Bearer tok");
  EXPECT_FALSE(seen.count("Content-Type")) << "no form content type is made up";
  // libcurl can add "Expect: 100-continue" to an upload by itself, which would cost a wait for the
  // server's interim reply.
  EXPECT_FALSE(seen.count("Expect"));
}

TEST(Client, EmptyPutSendsLengthZero) {
  Server s;
  // Starts as a value no request can produce, so a handler that never ran is told apart from a
  // missing header, which reads as "".
  std::string length = "unset";
  s.svr().Put("/o/k", [&](const httplib::Request& r, httplib::Response& w) {
    length = r.get_header_value("Content-Length");
    w.status = 201;
  });
  Client c;
  Request req;
  req.method = "PUT";
  req.url = s.url("/o/k");
  Result<Reply> r = c.Do(req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Created");
  EXPECT_EQ(length, "0");
}

TEST(Client, ReusesConnectionsAndKeepsAtMostMaxIdle) {
  Server s;
  std::mutex mu;
  std::set<int> ports;
  s.svr().Get("/x", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard<std::mutex> lock(mu);
    // The client's port identifies its connection: a second connection open at the same time would
    // show up as another port.
    ports.insert(r.remote_port);
    w.set_content("x", "text/plain");
  });
  Options o;
  o.maxIdle = 2;
  Client c(o);
  for (int i = 0; i < 5; ++i) {
    Request req;
    req.url = s.url("/x");
    ASSERT_TRUE(c.Do(req).ok());
  }
  EXPECT_EQ(ports.size(), 1u) << "one after another, the calls share one connection";

  // Eight parallel calls may need up to eight handles, but only two may stay pooled when they come
  // back.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      Request req;
      req.url = s.url("/x");
      EXPECT_TRUE(c.Do(req).ok());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(c.idleHandles(), 2u);
}

TEST(Client, ClosesHandlesIdleTooLong) {
  Server s;
  s.svr().Get("/x", [](const httplib::Request&, httplib::Response& w) { w.set_content("x", "text/plain"); });
  Options o;
  o.idleTimeout = 50ms;
  Client c(o);
  Request req;
  req.url = s.url("/x");
  ASSERT_TRUE(c.Do(req).ok());
  // Polls for up to about 2 s (200 times 10 ms) instead of sleeping a fixed time, since the reaper
  // runs on its own schedule after the 50 ms have passed.
  for (int i = 0; i < 200 && c.idleHandles() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.idleHandles(), 0u);
}

TEST(Client, SinkTakesTwoHundredBodiesAndCapEndsTheExchange) {
  Server s;
  // 3 MiB, three times the 1 MiB cap used below, so the capped requests must fail.
  const std::string big(3 << 20, 'b');
  s.svr().Get("/big", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(big, "application/octet-stream");
  });
  s.svr().Get("/chunked", [&](const httplib::Request&, httplib::Response& w) {
    // Called repeatedly with the offset reached so far. The body is 48 whole pieces of 64 KiB, so
    // no write runs past the end of big, and done() follows at offset 3 MiB.
    w.set_chunked_content_provider("application/octet-stream", [&](size_t off, httplib::DataSink& sink) {
      if (off >= big.size()) {
        sink.done();
        return true;
      }
      sink.write(big.data() + off, 64 << 10);
      return true;
    });
  });
  s.svr().Get("/missing", [](const httplib::Request&, httplib::Response& w) {
    w.status = 404;
    w.set_content("no such object", "text/plain");
  });
  Client c;
  {
    size_t got = 0;
    Request req;
    req.url = s.url("/big");
    req.sink = [&](const Reply& head, std::string_view piece) {
      EXPECT_EQ(head.status, 200);
      got += piece.size();
      return Status();
    };
    Result<Reply> r = c.Do(req);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(got, big.size());
    EXPECT_TRUE(r->body.empty());
  }
  // The two paths reach the cap differently: /big declares its length up front, while /chunked
  // declares none and can only be caught by counting the bytes that arrive.
  for (const char* path : {"/big", "/chunked"}) {
    Request req;
    req.url = s.url(path);
    req.maxBody = 1 << 20;
    Result<Reply> r = c.Do(req);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.status().Is(ErrBodyTooLarge)) << path << ": " << r.status().message();
  }
  {
    Request req;
    req.url = s.url("/missing");
    // An error from the sink would fail the exchange, so the success below proves that a 404 body
    // bypasses it.
    req.sink = [](const Reply&, std::string_view) { return Status::Error("sink must not see it"); };
    Result<Reply> r = c.Do(req);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "no such object");
  }
  {
    Request req;
    req.url = s.url("/big");
    req.sink = [](const Reply&, std::string_view) { return Status::Error("disk full"); };
    Result<Reply> r = c.Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find("disk full"), std::string::npos) << r.status().message();
  }
}

TEST(Client, DeadlineAndStopEndTheExchange) {
  Server s;
  s.svr().Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    s.Hold();
    w.set_content("late", "text/plain");
  });
  Client c;
  {
    Request req;
    req.url = s.url("/slow");
    // Far below the 20 s the handler holds its reply, so only the deadline can end this exchange.
    req.deadline = 200ms;
    Result<Reply> r = c.Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().Is(ErrTimeout)) << r.status().message();
  }
  {
    std::stop_source stop;
    std::thread t([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    Request req;
    req.url = s.url("/slow");
    req.stop = stop.get_token();
    auto t0 = std::chrono::steady_clock::now();
    Result<Reply> r = c.Do(req);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().Is(ErrCanceled)) << r.status().message();
    // Half of the handler's 20 s hold, so passing shows that the stop ended the exchange and not
    // the late reply.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
}

TEST(Client, ProgressHookSeesTheSocketAndCanGiveUp) {
  Server s;
  s.svr().Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    s.Hold();
    w.set_content("late", "text/plain");
  });
  s.svr().Get("/x", [](const httplib::Request&, httplib::Response& w) { w.set_content("x", "text/plain"); });
  Client c;
  // The slow request runs on the connection the first one left in the pool.
  Request first;
  first.url = s.url("/x");
  ASSERT_TRUE(c.Do(first).ok());
  Request req;
  req.url = s.url("/slow");
  std::atomic<int> calls{0};
  bool tcpInfo = false;
  req.onProgress = [&](const Progress& p) {
    if (p.fd >= 0) {
      tcp_info ti{};
      socklen_t n = sizeof ti;
      tcpInfo = getsockopt(p.fd, IPPROTO_TCP, TCP_INFO, &ti, &n) == 0;
    }
    // Gives up on the third call at the earliest, and only once the socket's counters were read.
    // If they never are, the hook goes on until the held reply arrives, and the ErrCanceled check
    // fails.
    return ++calls < 3 || !tcpInfo;
  };
  Result<Reply> r = c.Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(ErrCanceled)) << r.status().message();
  EXPECT_TRUE(tcpInfo) << "the hook gets a socket whose TCP counters can be read";
}

TEST(Client, OnlyHttpAndHttpsAreFollowed) {
  Server s;
  s.svr().Get("/to-file", [](const httplib::Request&, httplib::Response& w) {
    w.set_redirect("file:///etc/passwd");
  });
  std::string authSeen = "unset";
  s.svr().Get("/to-other-host", [&](const httplib::Request&, httplib::Response& w) {
    w.set_redirect(s.url("/landing", "localhost"));
  });
  s.svr().Get("/landing", [&](const httplib::Request& r, httplib::Response& w) {
    authSeen = r.get_header_value("Authorization");
    w.set_content("landed", "text/plain");
  });
  Client c;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    Request req;
    req.url = url;
    Result<Reply> r = c.Do(req);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_TRUE(r.status().Is(ErrBadURL)) << url;
    EXPECT_EQ(r.status().message().find("passwd"), std::string::npos);
  }
  {
    Request req;
    req.url = s.url("/to-file");
    Result<Reply> r = c.Do(req);
    // Accepts either outcome, an error or the redirect reply itself, but not a 200 that would mean
    // the file was read.
    EXPECT_FALSE(r.ok() && r->status == 200) << "a redirect to file:// is never followed";
  }
  {
    Request req;
    req.url = s.url("/to-other-host");
    req.headers.emplace("Authorization", "Bearer secret");
    Result<Reply> r = c.Do(req);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->body, "landed");
    EXPECT_EQ(authSeen, "") << "the token does not follow a redirect to another host";
  }
}

TEST(Client, ErrorTextsCarryNoQueryString) {
  // A port that nobody listens on: bind one without listening, note it, close it.
  int port;
  {
    // Port 0 from the zeroed address lets the kernel pick a free port, and getsockname reads it
    // back. With the socket closed, connecting there is refused quickly.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), n), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port = ntohs(a.sin_port);
    close(fd);
  }
  Client c;
  Request req;
  req.deadline = 30s;
  req.url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/blk/1/2?X-Sig=SECRET#frag";
  Result<Reply> r = c.Do(req);
  ASSERT_FALSE(r.ok());
  const std::string& m = r.status().message();
  EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
  EXPECT_EQ(m.find("pw"), std::string::npos) << m;
  EXPECT_NE(m.find("/blk/1/2"), std::string::npos) << m;
  // The same request again, now with the path hidden as well as the query.
  req.hideTarget = true;
  r = c.Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().find("blk"), std::string::npos) << r.status().message();
  EXPECT_EQ(RedactURL("https://a:b@h.example/p/q?sig=1#x"), "https://h.example/p/q");
}

}  // namespace
}  // namespace vantrel::http
