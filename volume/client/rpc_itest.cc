// The service client against a scripted service on 127.0.0.1.
#include "volume/client/rpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "volume/client/testing/fake_service.h"
#include "volume/proto/records.h"
#include "volume/util/log.h"
#include "volume/util/testing/log_capture.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;
using testing::SeenCall;

// A service client pointed at the fake service whose waits are recorded
// instead of spent.
struct Fixture {
  // Declared before the client, so it is destroyed after it: the client goes away while its
  // service still exists.
  FakeService svc;
  ServiceClient c;
  // Taken by the Sleep hook while it appends to waits. The tests read waits without it, after the
  // call they made has returned.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;

  Fixture() {
    c.conf.Server = svc.url();
    c.conf.Token = "tok";
    // Stands in for pause: the duration is noted and the hook returns at once, so a test can go
    // through many back-offs in no time. It keeps the hook's contract, where false means the wait
    // was stopped.
    c.conf.Sleep = [this](std::stop_token st, std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> lock(mu);
      waits.push_back(d);
      return !st.stop_requested();
    };
  }
  std::chrono::nanoseconds waited() {
    std::chrono::nanoseconds sum{0};
    for (auto d : waits) sum += d;
    return sum;
  }
};


// Takes the body before the headers because most cases need no headers; FakeReply itself holds
// them the other way round.
FakeReply Reply(int status, std::string body = "", std::map<std::string, std::string> h = {}) {
  return FakeReply{status, std::move(h), std::move(body)};
}

TEST(ServiceClient, SendsTheProtocolHeadersAndLearnsTheInstance) {
  Fixture f;
  // Hello is answered with X-Drive-Instance alone, and Alloc with no instance header at all. The 3
  // seen on the second call must therefore come from the older header and have been kept since.
  f.svc.answer([](const SeenCall& call) {
    if (call.method == "Hello") {
      proto::HelloResp r;
      r.Client = 5;
      r.Drive = "team";
      return Reply(200, proto::Encode(r), {{"X-Drive-Instance", "3"}});
    }
    return Reply(200, proto::Encode(proto::AllocResp{}));
  });
  proto::HelloReq req;
  req.Label = "desk";
  proto::HelloResp resp;
  ASSERT_TRUE(f.c.rpc1("Hello", req, &resp).ok());
  EXPECT_EQ(resp.Client, 5u);
  EXPECT_EQ(resp.Drive, "team");
  EXPECT_EQ(f.c.inst.load(), 3u) << "the older twin is read when the new header is absent";
  // rpc1 does not take the mount number out of a Hello reply. It is set by hand here so that the
  // next call has a number to send.
  f.c.num = resp.Client;
  proto::AllocResp alloc;
  ASSERT_TRUE(f.c.rpc1("Alloc", proto::Empty{}, &alloc).ok());

  std::vector<SeenCall> calls = f.svc.calls();
  ASSERT_EQ(calls.size(), 2u);
  const SeenCall& hello = calls[0];
  EXPECT_EQ(hello.header("Authorization"), "Bearer tok");
  EXPECT_EQ(hello.header("X-Volume-Proto"), "4");
  EXPECT_EQ(hello.header("X-Drive-Proto"), "4");
  EXPECT_FALSE(hello.has("X-Volume-Client")) << "the first Hello has no mount number";
  EXPECT_FALSE(hello.has("X-Drive-Client"));
  EXPECT_FALSE(hello.has("X-Volume-Instance"));
  EXPECT_EQ(hello.body, proto::Encode(req));
  const SeenCall& alloc_call = calls[1];
  // Both header families must carry the same values, so a service that reads either one sees mount
  // 5 and instance 3.
  for (const char* h : {"X-Volume-Client", "X-Drive-Client"}) EXPECT_EQ(alloc_call.header(h), "5") << h;
  for (const char* h : {"X-Volume-Instance", "X-Drive-Instance"}) EXPECT_EQ(alloc_call.header(h), "3") << h;
}

TEST(ServiceClient, FollowsRedirectionsNineTimesThenGivesUp) {
  Fixture f;
  std::atomic<int> n{0};
  f.svc.answer([&](const SeenCall&) {
    // Reply i, counted from 0, names instance 10 + i, so each redirection points somewhere new and
    // the nine replies run from 10 to 18. A client that stayed with an earlier instance would show
    // it in the headers checked below.
    return Reply(421, "elsewhere", {{"X-Volume-Instance", std::to_string(10 + n++)}});
  });
  Result<std::string> r = f.c.post1("Watch", "", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Watch: the service has no instance for this drive yet");
  EXPECT_EQ(r.status().code(), 0) << "not a refusal: rpc tries it again";
  EXPECT_EQ(f.svc.count("Watch"), 9);
  std::vector<std::chrono::nanoseconds> want;
  // Nine attempts leave eight gaps. The first redirection is followed at once and the other seven
  // wait 100 ms to 700 ms, which adds up to 28 * 100 ms = 2800 ms.
  for (int i = 1; i <= 7; ++i) want.push_back(i * 100ms);
  EXPECT_EQ(f.waits, want);
  EXPECT_EQ(f.waited(), 2800ms);
  // Each redirection is followed with the instance it named.
  std::vector<SeenCall> calls = f.svc.calls();
  EXPECT_FALSE(calls[0].has("X-Volume-Instance"));
  // The ninth call carries the 17 named by the eighth reply. The ninth reply names 18, which is
  // stored although no further call follows it, hence the value of inst below.
  EXPECT_EQ(calls[8].header("X-Volume-Instance"), "17");
  EXPECT_EQ(f.c.inst.load(), 18u);
}

TEST(ServiceClient, RedirectionThenSuccess) {
  Fixture f;
  f.svc.answer([](const SeenCall& call) {
    // The first call has no instance to send and is redirected to 4; the second sends 4 and is
    // served. A client that dropped the number between attempts would be redirected until it gave
    // up.
    if (call.header("X-Volume-Instance") != "4") return Reply(421, "", {{"X-Volume-Instance", "4"}});
    return Reply(200, "done");
  });
  Result<std::string> r = f.c.post1("Poll", "", false);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, "done");
  EXPECT_EQ(f.svc.count("Poll"), 2);
  EXPECT_TRUE(f.waits.empty()) << "no pause after the first redirection";
}

// How a reply ends post, and what it does to the instance number the call was
// sent with (3).
TEST(ServiceClient, RepliesAndTheInstanceNumber) {
  // A 421 that names no usable instance is an ordinary refusal and leaves the 3 alone, as the 404
  // does. The 5xx replies clear the number to 0, even when the reply names 9. A 200 stores the
  // number it names, takes the older header when the new one is empty, and changes nothing when
  // neither is there. White space around the reply body is cut from the message, and an empty body
  // still leaves the colon and space.
  struct Case {
    FakeReply reply;
    int code;         // 0: success
    std::string msg;  // of the failure
    uint32_t inst;    // afterwards
  } cases[] = {
      {Reply(421, "  no instance header \n"), 421, "Blocks: 421 Misdirected Request: no instance header", 3},
      {Reply(421, "", {{"X-Volume-Instance", "zebra"}}), 421, "Blocks: 421 Misdirected Request: ", 3},
      {Reply(404, "\tno such file\r\n"), 404, "Blocks: 404 Not Found: no such file", 3},
      {Reply(503, "busy"), 503, "Blocks: 503 Service Unavailable: busy", 0},
      {Reply(500, "oops", {{"X-Volume-Instance", "9"}}), 500, "Blocks: 500 Internal Server Error: oops", 0},
      {Reply(200, "ok", {{"X-Volume-Instance", "9"}}), 0, "", 9},
      {Reply(200, "ok", {{"X-Volume-Instance", ""}, {"X-Drive-Instance", "8"}}), 0, "", 8},
      {Reply(200, "ok"), 0, "", 3},
  };
  for (const Case& k : cases) {
    Fixture f;
    // A number that is neither 0 nor named by any reply, so that kept, cleared and replaced can be
    // told apart.
    f.c.inst = 3;
    f.svc.answer([&](const SeenCall&) { return k.reply; });
    // Calls post itself, a single exchange, so the table shows what one reply does without
    // redirections or retries on top. The empty stop token can never be stopped.
    Result<Posted> r = f.c.post("Blocks", "", {});
    SCOPED_TRACE(k.reply.status);
    if (k.code == 0) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().code(), k.code);
      EXPECT_EQ(r.status().message(), k.msg);
    }
    EXPECT_EQ(f.c.inst.load(), k.inst);
  }
}

TEST(ServiceClient, TransportFailureForgetsTheInstanceAndNamesNoToken) {
  ServiceClient c;
  {
    FakeService gone;  // a port that was served and is closed now
    c.conf.Server = gone.url();
  }
  c.conf.Token = "s3cr3t-token";
  // Not 0, so that the reset by the failed exchange is visible.
  c.inst = 6;
  Result<Posted> r = c.post("Alloc", "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), 0);
  EXPECT_EQ(c.inst.load(), 0u);
  // rfind with position 0 matches at the start of the text or nowhere, so this checks that the
  // message begins with the method.
  EXPECT_EQ(r.status().message().rfind("Alloc: ", 0), 0u) << r.status().message();
  EXPECT_EQ(r.status().message().find("s3cr3t"), std::string::npos);
}

TEST(ServiceClient, MovesToTheNextServerWhenTheOneInUseIsOutOfReach) {
  Fixture f;
  std::string gone;
  {
    FakeService closed;  // a port that was served and is closed now
    gone = closed.url();
  }
  // The dead address comes first, where serverAt starts. The space after the comma must be
  // trimmed, or server() would not equal the live address below.
  f.c.conf.Server = gone + ", " + f.svc.url();
  f.svc.answer([](const SeenCall&) { return Reply(200, proto::Encode(proto::AllocResp{1024, 1024})); });
  proto::AllocResp a;
  // Needs rpc rather than rpc1: the attempt that finds the first address dead still fails, and it
  // is the retry that goes to the second.
  ASSERT_TRUE(f.c.rpc(proto::kAlloc, proto::Empty{}, &a).ok());
  EXPECT_EQ(a.Start, 1024u);
  EXPECT_EQ(f.c.server(), f.svc.url());
  EXPECT_EQ(f.svc.count("Alloc"), 1);
  // It stays there while that one answers.
  ASSERT_TRUE(f.c.rpc(proto::kAlloc, proto::Empty{}, &a).ok());
  EXPECT_EQ(f.c.server(), f.svc.url());

  // The place is counted round the list: place 5 of one address is 5 mod 1 = 0, and place 2 of two
  // is 2 mod 2 = 0, the first again. The last two rows check the trimming of white space and of
  // the trailing slash.
  struct Case {
    std::string list;
    uint32_t at;
    std::string want;
  } cases[] = {{"a", 5, "a"}, {"a,b", 0, "a"}, {"a,b", 1, "b"}, {"a,b", 2, "a"}, {" a , b ", 1, "b"},
               {"http://a/,http://b", 0, "http://a"}};
  for (const auto& k : cases) EXPECT_EQ(ServerOf(k.list, k.at), k.want) << k.list << " " << k.at;
}

TEST(ServiceClient, GateRefusesBeforeAnythingIsSent) {
  Fixture f;
  // The gate's error must come back word for word, without the method in front that the service's
  // refusals get.
  f.c.conf.Gate = [] { return Status::Error("offline for the test"); };
  Result<std::string> r = f.c.post1("Alloc", "", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "offline for the test");
  EXPECT_EQ(f.svc.count("Alloc"), 0);
}

TEST(ServiceClient, RetriesServiceFailuresWithBackoffAndLogsEveryTenth) {
  Fixture f;
  vantrel::testing::LogCapture logs;
  std::atomic<int> n{0};
  f.svc.answer([&](const SeenCall&) {
    // Calls 1 to 25 fail and the 26th succeeds, so there are 25 waits between them. The newline
    // after "busy" must not reach the log line.
    return ++n <= 25 ? Reply(503, "busy\n") : Reply(200, proto::Encode(proto::AllocResp{7, 100}));
  });
  proto::AllocResp resp;
  ASSERT_TRUE(f.c.rpc("Alloc", proto::Empty{}, &resp).ok());
  EXPECT_EQ(resp.Start, 7u);
  EXPECT_EQ(f.svc.count("Alloc"), 26);
  // Seven doublings' worth of waits, 50 ms to 3200 ms; the next would be 6400 ms and is capped, so
  // the remaining 18 of the 25 are 5 s each.
  std::vector<std::chrono::nanoseconds> want = {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms};
  while (want.size() < 25) want.push_back(5s);
  EXPECT_EQ(f.waits, want);
  // The error names the method already; the line says it once.
  const std::string line = "Alloc: 503 Service Unavailable: busy; retrying";
  // The failed attempts are numbered 0 to 24, and of these 0, 10 and 20 are logged: three equal
  // lines.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{line, line, line}));
}

// Which refusals end rpc at once: those below 500, except those that ask to
// be tried later (a front proxy's 408 and 429, a 425) and a 401 that a new
// token in the token file may cure.
TEST(ServiceClient, FinalRefusals) {
  // The three 401 rows belong together: without a token file nothing can change, with one the call
  // is tried again, and "unknown client" is final even with one because a new token would not
  // bring the mount number back.
  struct Case {
    int status;
    std::string body;
    bool tokenFile;
    bool retried;
  } cases[] = {
      {404, "no such file", false, false},
      {409, "number in use", true, false},
      {401, "bad token", false, false},
      {401, "bad token", true, true},
      {401, "unknown client 12", true, false},
      {502, "bad gateway", false, true},
      {408, "request timeout", false, true},
      {425, "too early", false, true},
      {429, "slow down", false, true},
  };
  std::string path = vantrel::testing::TempTemplate("vantrel-rpc-token");
  // mkstemp writes the name it chose into the buffer it is given, so path holds the real file name
  // from here on.
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "t", 1), 1);
  close(fd);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    SCOPED_TRACE(k.body);
    Fixture f;
    if (k.tokenFile) f.c.conf.TokenFile = path;
    std::atomic<int> n{0};
    // Only the first call is refused, so a retry succeeds at once. The result of rpc and the
    // number of calls then both tell whether the refusal was taken as final.
    f.svc.answer([&](const SeenCall&) { return ++n == 1 ? Reply(k.status, k.body) : Reply(200); });
    // With no response to fill, the reply is not decoded, so the empty body of the 200 counts as
    // success. The cast gives the template its Resp type, which a bare nullptr cannot.
    Status s = f.c.rpc("Blocks", proto::BlocksReq{}, static_cast<proto::BlocksResp*>(nullptr));
    EXPECT_EQ(s.ok(), k.retried) << s.message();
    EXPECT_EQ(f.svc.count("Blocks"), k.retried ? 2 : 1);
    if (!k.retried) {
      EXPECT_EQ(s.code(), k.status);
    }
  }
  unlink(path.c_str());
}

TEST(ServiceClient, TokenFileIsTrimmedAndKeptWhenItGoes) {
  std::string path = vantrel::testing::TempTemplate("vantrel-rpc-token");
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  const std::string content = "  tok-from-file \n";
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  Fixture f;
  // Set beside the file to show which one wins: this value must not appear in any of the four
  // calls.
  f.c.conf.Token = "tok-option";
  f.c.conf.TokenFile = path;
  ASSERT_TRUE(f.c.post1("Alloc", "", false).ok());
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(f.c.post1("Alloc", "", false).ok());
  { std::ofstream(path) << "fresh\n"; }
  // The file is back with other content and no call was refused in between, so noticing the change
  // is up to the client alone.
  ASSERT_TRUE(f.c.post1("Alloc", "", false).ok());
  { std::ofstream(path) << " \n"; }  // empty: the last good one stays
  ASSERT_TRUE(f.c.post1("Alloc", "", false).ok());
  unlink(path.c_str());
  std::vector<std::string> seen;
  for (const SeenCall& c : f.svc.calls()) seen.push_back(c.header("Authorization"));
  // One entry per call: the file's token, the same with the file gone, the new file's token, and
  // that one again with the file blank. Falling back to the option would show as "Bearer
  // tok-option".
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer tok-from-file", "Bearer tok-from-file",
                                            "Bearer fresh", "Bearer fresh"}));

  ServiceClient c;
  c.conf.Token = "tok-option";
  c.conf.TokenFile = "/nonexistent/token";
  EXPECT_EQ(c.token(), "tok-option") << "no good token yet: the option's";
}

// The token file is read again only when it changed; a token rewritten in
// place within the file system's time granularity looks unchanged, and then
// the service's refusal of the old one has it read again.
TEST(ServiceClient, ARewrittenTokenFileIsUsedAtTheLatestAfterARefusal) {
  std::string path = vantrel::testing::TempTemplate("vantrel-rpc-token");
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  { std::ofstream(path) << "tok-aaaa\n"; }
  Fixture f;
  f.c.conf.TokenFile = path;
  std::atomic<bool> rotated{false};
  // Both tokens are accepted until rotated is set; after that the old one gets the kind of 401
  // that a new token may cure.
  f.svc.answer([&](const SeenCall& call) {
    bool old = call.header("Authorization") == "Bearer tok-aaaa";
    return rotated && old ? Reply(401, "bad token") : Reply(200);
  });
  // These calls have the client read the file and remember how it looked, so the rewrite below is
  // compared with a known state.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.c.post1("Alloc", "", false).ok());
  { std::fstream(path, std::ios::in | std::ios::out) << "tok-bbbb\n"; }  // same size, same inode
  rotated = true;
  // Goes through rpc because the outcome depends on the clock. If the times differ, the new token
  // is sent at once; if not, the old one is refused, forgotten and read again for the retry.
  Status s = f.c.rpc("Blocks", proto::BlocksReq{}, static_cast<proto::BlocksResp*>(nullptr));
  EXPECT_TRUE(s.ok()) << s.message();
  // Looks at the last call alone, since the refused attempt before it may or may not have
  // happened.
  EXPECT_EQ(f.svc.calls().back().header("Authorization"), "Bearer tok-bbbb");
  unlink(path.c_str());
}

TEST(ServiceClient, StopCallsEndsWaitsAndCallsInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeService svc;  // after what its answers use: it stops first
  // Poll is held until release is set, with 60 s as a bound so that a failing test still ends.
  // Everything else is refused with 503, which rpc would retry without end.
  svc.answer([&](const SeenCall& call) {
    if (call.method == "Poll") {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, 60s, [&] { return release; });
    }
    return Reply(503, "busy");
  });
  ServiceClient c;  // real sleeps: the back-off wait must be cut short
  c.conf.Server = svc.url();
  Status retried, held;
  // One thread sits in the retry loop and the other in a call that gets no reply, the two places
  // stopCalls has to reach.
  std::thread a([&] { retried = c.rpc("Alloc", proto::Empty{}, static_cast<proto::AllocResp*>(nullptr)); });
  std::thread b([&] { held = c.post1("Poll", "", false).status(); });
  while (svc.count("Alloc") < 4 || svc.count("Poll") < 1) std::this_thread::sleep_for(1ms);
  c.stopCalls();
  // Both threads are joined before release is set, so the held call must have ended without its
  // reply.
  a.join();
  b.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Lets the held answer return, so that the service can shut down without sitting out the 60 s.
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(retried.Is(ErrClosing)) << retried.message();
  EXPECT_TRUE(held.Is(ErrClosing)) << held.message();
  EXPECT_TRUE(c.post1("Alloc", "", false).status().Is(ErrClosing));
  // A call with a stop token of its own (Close's Bye) still goes out.
  EXPECT_EQ(c.post1("Bye", "", false, std::stop_token{}).status().code(), 503);
  EXPECT_EQ(svc.count("Bye"), 1);
}

}  // namespace
}  // namespace vantrel::client
