// A mount started and ended over HTTP against a fake service on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "volume/client/fs.h"
#include "volume/client/testing/fake_drive.h"
#include "volume/client/testing/fake_service.h"
#include "volume/proto/records.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

using testing::FakeDrive;
using testing::FakeReply;
using testing::FakeService;
using testing::SeenCall;

// Starts mounts with FS::New against an in-memory drive behind a loopback HTTP server, then checks
// what they sent and what state they hold. A call travels from the mount to the server's handler,
// on to the drive, and back as a status and body, while the server keeps a log of calls that the
// tests read. A test may script the drive to answer or refuse chosen methods. The tests cover a
// full start and close, starts refused midway, and two mounts competing for one cache directory.
constexpr int64_t MiB = int64_t{1} << 20;

// The in-memory drive served over loopback HTTP. The destructor ends held
// Polls before the server stops.
struct Harness {
  // Members are destroyed in reverse order, so svc goes before end and drive, which its handler
  // reaches through this.
  FakeDrive drive;
  std::stop_source end;
  FakeService svc;
  std::string dir;

  Harness() {
    dir = vantrel::testing::MakeTempDir("vantrel-lifecycle");
    svc.answer([this](const SeenCall& call) {
      Result<std::string> r = drive.handle(call.method, call.body, end.get_token());
      if (r.ok()) return FakeReply{200, {}, *r};
      // The fake's refusals carry their status line already; the service
      // would send the message alone.
      std::string msg = r.status().message();
      // Cuts after the last separator: "Hello: x: unknown client" becomes "unknown client", and a
      // message without one is sent whole. A status code of 0 goes out as 500.
      size_t cut = msg.rfind(": ");
      return FakeReply{r.status().code() ? r.status().code() : 500, {},
                       cut == std::string::npos ? msg : msg.substr(cut + 2)};
    });
  }
  ~Harness() {
    end.request_stop();
    std::filesystem::remove_all(dir);
  }
  // Each call gives the same URL and cache directory, so two mounts made from one harness compete
  // for that directory.
  Config config() {
    Config c;
    c.Server = svc.url();
    c.Token = "tok";
    c.Label = "desk";
    c.CacheDir = dir;
    c.CacheMax = 256 * MiB;
    // Returns at once, so waits cost no test time; false tells the caller that a stop was
    // requested.
    c.Sleep = [](std::stop_token st, std::chrono::nanoseconds) { return !st.stop_requested(); };
    return c;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> m;
    for (const SeenCall& c : svc.calls()) m.push_back(c.method);
    return m;
  }
};

// A store that only notes the mount number it is given.
struct NumberedStore : objstore::Store, objstore::ClientNumbered {
  // Starts at 0, so the 7 seen later must have come through SetClient.
  std::atomic<uint32_t> number{0};
  Result<std::string> Get(const std::string&) override { return Status::Of(objstore::ErrNotFound); }
  Status Put(const std::string&, std::string_view) override { return Status(); }
  void SetClient(uint32_t n) override { number = n; }
};

TEST(Lifecycle, NewSaysHelloOpensTheCacheAndCloseSaysBye) {
  Harness h;
  auto store = std::make_shared<NumberedStore>();
  Config conf = h.config();
  conf.Obj = store;
  h.drive.setScript([](const std::string& method, const std::string& body)
                        -> std::optional<Result<std::string>> {
    if (method != proto::kHello) return std::nullopt;
    proto::HelloReq req;
    // The request must carry client 0, because the mount has no number until this reply gives it
    // 7.
    if (!proto::Decode(body, &req).ok() || req.Label != "desk" || req.Client != 0)
      return Status::Error("bad hello", 400);
    return proto::Encode(proto::HelloResp{7, "team", 42, ""});
  });
  Result<std::unique_ptr<FS>> r = FS::New(conf);
  ASSERT_TRUE(r.ok()) << r.status().message();
  FS& fs = **r;
  EXPECT_EQ(store->number.load(), 7u) << "the store learns the mount number";
  EXPECT_EQ(fs.objStore, store);
  EXPECT_EQ(fs.objCache, fs.cache.get());
  EXPECT_EQ(fs.raLimit, 8);
  EXPECT_EQ(fs.num.load(), 7u);
  EXPECT_EQ(fs.old, 7u);
  EXPECT_EQ(fs.drive, "team");
  EXPECT_EQ(fs.volumeID, 42);
  EXPECT_EQ(fs.String(), "drive");
  EXPECT_EQ(fs.conf.ReadAhead, 8) << "32 blocks cut to what a 256 MiB cache holds";
  EXPECT_EQ(fs.conf.Uploads, 16);
  EXPECT_TRUE(std::filesystem::is_directory(h.dir + "/objects/" + CacheSubdir(42)));
  // Compared as exact text, so field names and their order are pinned too. Max is 256 * 1048576 =
  // 268435456.
  EXPECT_EQ(StatusJSON(fs.status()),
            R"({"Drive":"team","Mountpoint":"","Pid":0,"Bytes":0,"Files":0,"Quota":0,"Unsent":0,)"
            R"("UnsentBytes":0,"OldestUnsent":0,"Conflicts":0,"Nodes":1,)"
            R"("Cache":{"Bytes":0,"Max":268435456,"Staged":0,"Hits":0,"Misses":0},"Service":"",)"
            R"("Uploads":0})");
  // Close must be tried while a Poll is held at the service, so wait for one first.
  ASSERT_TRUE(h.drive.awaitPollsWaiting(1));

  std::vector<SeenCall> calls = h.svc.calls();
  // A lower bound, since the held Poll is logged besides the start's own calls.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "Hello");
  // Hello can carry neither header: both values arrive in its reply.
  EXPECT_FALSE(calls[0].has("X-Volume-Client"));
  EXPECT_FALSE(calls[0].has("X-Volume-Drive"));
  // The log's position is taken before the root is listed.
  EXPECT_EQ(calls[1].method, "Poll");
  EXPECT_EQ(calls[2].method, "Watch");
  EXPECT_EQ(calls[2].header("X-Drive-Client"), "7");
  EXPECT_EQ(calls[2].header("X-Volume-Drive"), "42") << "every call names the drive of Hello";

  fs.Close();  // ends the held Poll
  std::vector<std::string> m = h.methods();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "Bye") << "nothing of the mount calls after Bye";
  EXPECT_EQ(h.svc.calls().back().header("X-Volume-Client"), "7");
  // A second Close, and then the destructor, must not send another Bye.
  fs.Close();
  // fs dangles from here on, so only the harness is examined afterwards.
  r->reset();
  EXPECT_EQ(h.svc.count("Bye"), 1);
}

TEST(Lifecycle, FailedStartsLeaveNothingRunning) {
  struct Case {
    std::string refused;  // the method the service refuses
    int status;
    std::string want;     // New's error
    int polls;            // only the start's Poll, before the root's listing
  } cases[] = {
      {"Hello", 401, "Hello: 401 Unauthorized: unknown client", 0},
      {"Watch", 403, "the root directory: ", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.refused);
    // A new harness for each case starts the call counts at zero.
    Harness h;
    h.drive.setScript([&](const std::string& method, const std::string&)
                          -> std::optional<Result<std::string>> {
      if (method != k.refused) return std::nullopt;
      // For Hello the service sends 401 with "unknown client", and the expected error shows the
      // method and status text put in front again.
      return Status::Error(k.refused + ": x: unknown client", k.status);
    });
    Result<std::unique_ptr<FS>> r = FS::New(h.config());
    ASSERT_FALSE(r.ok());
    // rfind at position 0 is a prefix test, so the rest of the message is left open.
    EXPECT_EQ(r.status().message().rfind(k.want, 0), 0u) << r.status().message();
    EXPECT_EQ(h.svc.count("Bye"), 0) << "a mount that never started says no Bye";
    EXPECT_EQ(h.svc.count("Poll"), k.polls) << "no poller was left running";
    EXPECT_EQ(h.methods().back(), k.refused) << "nothing runs after the failure";
  }
}

TEST(Lifecycle, OneLiveMountPerCacheDirectory) {
  // Declared before the mounts, so it is destroyed after them and the server is still up while
  // they go.
  Harness h;
  Result<std::unique_ptr<FS>> first = FS::New(h.config());
  ASSERT_TRUE(first.ok()) << first.status().message();
  // The baseline for showing that the second start sends no Hello.
  const int hellos = h.svc.count("Hello");

  Result<std::unique_ptr<FS>> second = FS::New(h.config());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "the cache directory " + h.dir + " is in use by another mount");
  EXPECT_EQ(h.svc.count("Hello"), hellos) << "refused before anything is sent";
  EXPECT_EQ(h.svc.count("Bye"), 0);

  (*first)->Close();
  // The first FS object still exists here, so it is Close, not destruction, that frees the
  // directory.
  Result<std::unique_ptr<FS>> third = FS::New(h.config());
  EXPECT_TRUE(third.ok()) << "Close gives the directory back: " << third.status().message();
}

}  // namespace
}  // namespace vantrel::client
