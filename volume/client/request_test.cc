// Requests that wait for a service that does not answer: they give up at the
// mount's Timeout, end at once when interrupted or when the mount ends its
// requests, and the status record says since when the service is gone.
#include "volume/client/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "volume/client/fs.h"
#include "volume/client/testing/fake_drive.h"
#include "volume/client/testing/write_back.h"
#include "volume/http/client.h"
#include "volume/util/clock.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeDrive;

// How the service fails a Watch: answers it or not, as the case says.
using Failure = std::function<Result<std::string>(std::stop_token)>;

// A Watch that is never answered: the exchange ends only when asked to.
Result<std::string> NoAnswer(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, st, [] { return false; });
  return Status::Of(http::ErrCanceled, "Watch: the request was canceled");
}

// A mount of the fake drive whose Watch calls fail with `failure` once set.
class Waits : public ::testing::Test {
 protected:
  ~Waits() override {
    if (fs) fs->Close();
  }

  // With its own clock the mount's time stands still, or moves 6 s at every
  // reading while `hurry` is set: the head of the queue is then always late
  // for the commit sender (and listings are never fresh: only a request
  // that waits in throttle may run then).
  void mount(std::chrono::nanoseconds timeout, bool ownClock = false) {
    Config c;
    c.Timeout = timeout;
    if (ownClock) {
      c.Clock = [this] { return hurry ? clock += 6'000'000'000 : clock.load(); };
    }
    c.LookAhead = false;  // only the test's requests ask for listings
    c.WriteBack = false;  // nothing commits: only a request's end ends an fsync
    c.exchange = [this](const std::string& m, const std::string& b, std::stop_token st) {
      Failure f;
      {
        std::lock_guard<std::mutex> l(mu);
        f = failure;
      }
      if (m == proto::kWatch && f) {
        watches += 1;
        return f(st);
      }
      return drive.handle(m, b, st);
    };
    auto r = FS::New(c);
    ASSERT_TRUE(r.ok()) << r.status().message();
    fs = std::move(*r);
  }
  void fail(Failure f) {
    std::lock_guard<std::mutex> l(mu);
    failure = std::move(f);
  }
  // Starts a lookup of name in dir on a thread of its own, under `req`.
  std::future<int> lookupIn(uint64_t dir, std::string name, Request* req) {
    return std::async(std::launch::async, [this, dir, name, req] {
      RequestScope scope(req);
      EntryReply e;
      return fs->Lookup(dir, name, &e);
    });
  }
  // A request that went on after it should have ended is a failure; the
  // mount's close then ends it, so that the test itself ends.
  int answer(std::future<int>& f, std::chrono::milliseconds within) {
    if (f.wait_for(within) == std::future_status::ready) return f.get();
    ADD_FAILURE() << "the request still waits after " << within.count() << " ms";
    fs->Close();
    return f.get();
  }
  void awaitWatches(int n) {
    for (int i = 0; i < 6000 && watches.load() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(watches.load(), n);
  }

  FakeDrive drive;
  std::mutex mu;
  Failure failure;
  std::atomic<int> watches{0};
  std::atomic<int64_t> clock{1'000'000'000};
  std::atomic<bool> hurry{false};
  std::unique_ptr<FS> fs;
};

TEST_F(Waits, AListingTheServiceDoesNotGiveFailsWithEIOAtTheTimeout) {
  struct Case {
    const char* what;
    Failure failure;
  } cases[] = {
      {"a storm of 503s",
       [](std::stop_token) { return Status::Error("Watch: 503 Service Unavailable: busy", 503); }},
      {"a front proxy's 429s",
       [](std::stop_token) { return Status::Error("Watch: 429 Too Many Requests: slow", 429); }},
      {"no connection",
       [](std::stop_token) {
         return Status::Of(http::ErrTransport, "Watch: Couldn't connect to server");
       }},
      {"no answer at all", NoAnswer},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    vantrel::testing::LogCapture logs;
    drive.mkdir(1, k.what);
    mount(300ms);
    EntryReply e;
    ASSERT_EQ(fs->Lookup(1, k.what, &e), kOK);
    const uint64_t dir = e.nodeid;
    EXPECT_EQ(fs->status().UnreachableSince, 0);
    fail(k.failure);

    const int64_t before = NowNs();
    const auto began = std::chrono::steady_clock::now();
    std::future<int> f = lookupIn(dir, "x", nullptr);
    EXPECT_EQ(answer(f, 60s), kEIO);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 290ms);
    // Well below the 120 s of one call: the timeout ended it, however
    // slowly a loaded machine got there.
    EXPECT_LT(took, 60s);
    EXPECT_GE(watches.load(), 1);

    MountStatus st = fs->status();
    EXPECT_GE(st.UnreachableSince, before);
    EXPECT_LE(st.UnreachableSince, NowNs());
    EXPECT_NE(st.Unreachable, "");
    bool said = false;
    for (const std::string& l : logs.lines())
      said = said || (l.starts_with("directory " + std::to_string(dir) + ": ") &&
                      l.ends_with("given up after 300ms"));
    EXPECT_TRUE(said) << "one line names the directory and the bound";

    // The service answers again: the next call says so.
    fail(nullptr);
    EXPECT_EQ(fs->Lookup(dir, "x", &e), kENOENT);
    EXPECT_EQ(fs->status().UnreachableSince, 0);
    EXPECT_EQ(fs->status().Unreachable, "");
    fs->Close();
    fs.reset();
  }
}

TEST_F(Waits, AnInterruptOrTheEndOfRequestsEndsAWaitAtOnce) {
  uint64_t dir = drive.mkdir(1, "d");
  mount(60s);
  EntryReply e;
  ASSERT_EQ(fs->Lookup(1, "d", &e), kOK);
  fail(NoAnswer);

  // a sends the Watch; b and c wait for it to end.
  Request ra, rb, rc;
  std::future<int> a = lookupIn(dir, "x", &ra);
  awaitWatches(1);
  std::future<int> b = lookupIn(dir, "x", &rb);
  std::future<int> c = lookupIn(dir, "x", &rc);
  std::this_thread::sleep_for(50ms);

  rc.interrupt();  // a waiter for another request's Watch
  EXPECT_EQ(answer(c, 30s), kEINTR);
  ra.interrupt();  // the request whose Watch is out
  EXPECT_EQ(answer(a, 30s), kEINTR);
  // b goes on waiting and sends the Watch itself.
  awaitWatches(2);
  EXPECT_EQ(b.wait_for(100ms), std::future_status::timeout);

  fs->EndWaits();  // the front end goes away
  EXPECT_EQ(answer(b, 30s), kEIO);
  // Later requests do not wait at all.
  std::future<int> later = lookupIn(dir, "y", nullptr);
  EXPECT_EQ(answer(later, 30s), kEIO);
  EXPECT_EQ(watches.load(), 2);
}

// An fsync waits for the commit of what was recorded; inside a request it
// waits no longer than the request may, and an interrupt ends it at once.
// Nothing commits here, so only the request's end can end the wait.
TEST_F(Waits, AnFsyncWaitsNoLongerThanItsRequest) {
  mount(300ms);
  EntryReply e;
  ASSERT_EQ(fs->Mkdir(Caller{0, 0, 022}, 1, "new", 0755, &e), kOK);
  auto fsync = [this](Request* r) {
    return std::async(std::launch::async, [this, r] {
      RequestScope scope(r);
      return fs->FsyncDir(1);
    });
  };
  Request timed;
  const auto began = std::chrono::steady_clock::now();
  std::future<int> a = fsync(&timed);
  EXPECT_EQ(answer(a, 30s), kEIO);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 290ms);

  Request interrupted;
  std::future<int> b = fsync(&interrupted);
  EXPECT_EQ(b.wait_for(100ms), std::future_status::timeout);
  interrupted.interrupt();
  EXPECT_EQ(answer(b, 30s), kEINTR);
}

// The C interface syncs without a front end's request: the mount's Timeout
// still bounds the wait, for a file as for the whole mount.
TEST_F(Waits, AnFsyncOutsideARequestWaitsNoLongerThanTheTimeout) {
  mount(300ms);
  EntryReply e;
  ASSERT_EQ(fs->Mkdir(Caller{0, 0, 022}, 1, "new", 0755, &e), kOK);
  const std::function<int()> syncs[] = {
      [this, &e] { return fs->Fsync(e.nodeid); },
      [this] { return fs->FsyncDir(1); },
  };
  for (size_t i = 0; i < std::size(syncs); ++i) {
    SCOPED_TRACE(i == 0 ? "Fsync" : "FsyncDir");
    std::future<int> f = std::async(std::launch::async, syncs[i]);
    EXPECT_EQ(answer(f, 30s), kEIO);
  }
}

// An unmount that ends a sync before its changes are committed must not let
// it report them committed.
TEST_F(Waits, AnFsyncTheUnmountEndsBeforeItsChangesAreCommittedFails) {
  mount(0s);  // no timeout: only the unmount ends the wait
  EntryReply e;
  ASSERT_EQ(fs->Mkdir(Caller{0, 0, 022}, 1, "new", 0755, &e), kOK);
  Request untimed;
  std::future<int> f = std::async(std::launch::async, [this, &untimed] {
    RequestScope scope(&untimed);
    return fs->FsyncDir(1);
  });
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  fs->Close();
  EXPECT_EQ(answer(f, 30s), kEIO);
}

// A change waits while write-back is behind (here: the head of the queue has
// waited more than 5 s). Inside a request that wait ends with the request:
// an interrupt at once, the timeout once write-back has moved nothing for
// that long, never while it goes on making progress.
TEST_F(Waits, AChangeHeldBackByWriteBackWaitsNoLongerThanItsRequest) {
  // Acknowledgements 100 ms apart keep a waiter with a 1 s bound going for
  // 2 s: it would take a pause ten times as long to make them look stalled.
  mount(1s, true);
  EntryReply e;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(fs->Mkdir(Caller{0, 0, 022}, 1, "queued" + std::to_string(i), 0755, &e), kOK);
  }
  const uint64_t last = fs->logTail();
  hurry = true;
  auto mkdir = [this](Request* r, std::string name) {
    return std::async(std::launch::async, [this, r, name] {
      RequestScope scope(r);
      EntryReply out;
      return fs->Mkdir(Caller{0, 0, 022}, 1, name, 0755, &out);
    });
  };

  Request interrupted;
  std::future<int> a = mkdir(&interrupted, "a");
  EXPECT_EQ(a.wait_for(100ms), std::future_status::timeout);
  interrupted.interrupt();
  EXPECT_EQ(answer(a, 30s), kEINTR);

  Request stuck;
  const auto began = std::chrono::steady_clock::now();
  std::future<int> b = mkdir(&stuck, "b");
  EXPECT_EQ(answer(b, 30s), kEIO);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 990ms);

  // One acknowledgement every 100 ms for two seconds, each leaving a late
  // head.
  Request moving;
  std::future<int> c = mkdir(&moving, "c");
  for (uint64_t seq = last - 19; seq < last; ++seq) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.wait_for(0ms), std::future_status::timeout) << "acknowledged up to " << seq - 1;
    testing::AckUpTo(*fs, seq);
  }
  hurry = false;  // the change then goes its way at a steady time
  testing::AckReady(*fs);
  EXPECT_EQ(answer(c, 30s), kOK);
  for (const char* name : {"a", "b"}) EXPECT_EQ(fs->Lookup(1, name, &e), kENOENT) << name;
}

// The C interface and the core come without a request: a change that write-
// back holds back is bound all the same, by the mount's Timeout, and ends at
// once when the mount ends its requests (an unmount).
TEST_F(Waits, AChangeOutsideARequestHeldBackByWriteBackEndsAtTheTimeoutOrTheUnmount) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds timeout;  // 0: only the end of requests ends it
  } cases[] = {{"the timeout", 300ms}, {"the unmount", 0s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (fs) fs->Close();
    hurry = false;
    mount(c.timeout, true);
    EntryReply e;
    ASSERT_EQ(fs->Mkdir(Caller{0, 0, 022}, 1, std::string("queued-") + c.what, 0755, &e), kOK);
    const uint64_t queued = fs->logTail();
    hurry = true;  // the head of the queue is late from now on
    std::future<int> f = std::async(std::launch::async, [this, &c] {
      EntryReply out;
      return fs->Mkdir(Caller{0, 0, 022}, 1, std::string("held-") + c.what, 0755, &out);
    });
    if (c.timeout == 0s) {
      EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
      fs->EndWaits();
    }
    EXPECT_EQ(answer(f, 60s), kEIO);
    EXPECT_EQ(fs->logTail(), queued) << "the change that failed was not recorded";
  }
}

TEST(RequestTest, TheFirstBoundCountsFromTheStart) {
  Request r;
  EXPECT_EQ(r.deadline(), SteadyTime::max());
  r.bound(0s);
  EXPECT_EQ(r.deadline(), SteadyTime::max()) << "0: for ever";
  r.bound(5s);
  EXPECT_EQ(r.deadline(), r.began() + 5s);
  r.bound(1s);
  EXPECT_EQ(r.deadline(), r.began() + 5s) << "an outer bound is kept";

  {
    RequestScope outer(&r);
    RequestScope inner;
    EXPECT_EQ(&inner.request(), &r) << "an inner scope keeps the request";
  }
  EXPECT_EQ(CurrentRequest(), nullptr);
  {
    RequestScope own;
    EXPECT_EQ(CurrentRequest(), &own.request());
  }
  EXPECT_EQ(CurrentRequest(), nullptr);
}

TEST(RequestTest, WhichFailuresAreWorthAnotherTry) {
  struct Case {
    Status s;
    bool transient;
  } cases[] = {
      {Status::Error("x: 503 Service Unavailable", 503), true},
      {Status::Error("x: 500 Internal Server Error", 500), true},
      {Status::Error("x: 408 Request Timeout", 408), true},
      {Status::Error("x: 425 Too Early", 425), true},
      {Status::Error("x: 429 Too Many Requests", 429), true},
      {Status::Of(http::ErrTransport, "x: Connection reset by peer"), true},
      {Status::Of(http::ErrTimeout, "x: Operation timed out"), true},
      {Status::Error("x: 404 Not Found", 404), false},
      {Status::Error("x: 403 Forbidden", 403), false},
      {Status::Of(http::ErrBodyTooLarge), false},
      {Status::Of(ErrInterrupted), false},
      {Status::Of(ErrGaveUp), false},
      {Status::Error("Sign: 3 URLs for 32 keys"), false},
  };
  for (const Case& k : cases) EXPECT_EQ(Transient(k.s), k.transient) << k.s.message();
}

}  // namespace
}  // namespace vantrel::client
