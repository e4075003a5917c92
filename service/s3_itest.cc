// Objects in an S3-compatible store (radosgw on a one-node cluster, started
// by the tests): the store keeps taken keys and reads ranges; the service
// signs the store's own URLs, which the store refuses tampered or expired; a
// mount reads and writes across 16 MiB block edges straight from the store;
// the store's secret key shows up in no log line, reply or status.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "service/import.h"
#include "service/testing/fixture.h"
#include "service/testing/radosgw.h"
#include "volume/mac/drivecore/drivecore.h"
#include "volume/proto/keys.h"
#include "volume/util/clock.h"
#include "volume/util/log.h"

namespace vantrel::service::testing {
namespace {

namespace fs = std::filesystem;

// Repeatable test bytes: with seed 1 they begin 1, 132. The term i * 131 alone repeats every 256
// bytes, and block edges are multiples of 256, so i / 7919 shifts the pattern by one every 7919
// bytes; content read from a wrong block would otherwise look right.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919 + seed) & 0xff);
  return s;
}

// Path and query of a URL.
std::string PathOf(const std::string& url) {
  size_t scheme = url.find("//");
  return url.substr(url.find('/', scheme + 2));
}

class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gateway is shared between tests, which keep apart by using buckets of their own. A
    // failed assertion here keeps the test body from running.
    gw_ = &RadosGw::Shared();
    ASSERT_TRUE(gw_->failure.empty()) << gw_->failure;
  }
  RadosGw* gw_ = nullptr;
};

TEST_F(S3Test, TheStoreKeepsTakenKeysReadsRangesAndListsADrive) {
  auto store = gw_->Store("taken-keys", "svc");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->conditionalPuts()) << "radosgw answers a put of a taken key with 412";
  EXPECT_TRUE(store->DirectPutsKeepObjects());

  const std::string a = Pattern(1000, 1);
  // All cases put to one key, so their order matters: the first stores the object and each later
  // one is judged against it. Empty bytes count as other content, not as a missing object.
  struct Case {
    const char* what;
    std::string bytes;
    PutOutcome want;
  } cases[] = {
      {"new", a, PutOutcome::kStored},
      {"the same bytes again", a, PutOutcome::kSame},
      {"other bytes of the same length", Pattern(1000, 2), PutOutcome::kOther},
      {"other bytes of another length", "short", PutOutcome::kOther},
      {"nothing", "", PutOutcome::kOther},
  };
  for (const auto& c : cases) {
    auto r = store->Put(1, "blk/1/1", c.bytes);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.what;
  }
  auto kept = store->ReadAll(1, "blk/1/1", 1 << 20);
  ASSERT_TRUE(kept.ok());
  // Compared inside EXPECT_TRUE, here and below, so that a mismatch does not print the whole
  // contents.
  EXPECT_TRUE(*kept == a) << "the first object stays";

  // A writer takes the body in pieces; a reader streams it back in windows,
  // across the edges of its pieces.
  const std::string big = Pattern((9 << 20) + 5, 3);
  auto w = store->Create(1, "seg/1/2");
  ASSERT_TRUE(w.ok());
  // 9 MiB + 5 bytes take 31 writes of 300000 and a last one of 137189, so the writes do not line
  // up with any MiB edge.
  for (size_t at = 0; at < big.size(); at += 300000)
    ASSERT_TRUE((*w)->Write(big.data() + at, std::min<size_t>(300000, big.size() - at)).ok());
  auto done = (*w)->Finish();
  ASSERT_TRUE(done.ok()) << done.status().message();
  EXPECT_EQ(*done, PutOutcome::kStored);
  // Starts 10 bytes before 4 MiB and ends 10 bytes after 8 MiB, so one range crosses both offsets.
  auto edge = store->ReadRange(1, "seg/1/2", (4 << 20) - 10, (4 << 20) + 20);
  ASSERT_TRUE(edge.ok()) << edge.status().message();
  EXPECT_TRUE(*edge == big.substr((4 << 20) - 10, (4 << 20) + 20));
  auto whole = store->ReadAll(1, "seg/1/2", 16 << 20);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(*whole == big);
  // Two bytes are left and three are asked for: the store must fail rather than return a short
  // range.
  EXPECT_FALSE(store->ReadRange(1, "seg/1/2", big.size() - 2, 3).ok()) << "past the end";

  // The same key in another drive. It must neither appear in drive 1's listing nor go when drive
  // 1's object is removed, which the last check of this test looks at.
  ASSERT_TRUE(store->Put(2, "blk/1/1", "of drive 2").ok());
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(store->Put(1, "blk/2/" + std::to_string(i), "x").ok());
  std::map<std::string, int64_t> listed;
  int64_t now = NowNs();
  ASSERT_TRUE(store->ForEach(1, [&](const std::string& k, int64_t size, int64_t mtime) {
    listed[k] = size;
    // Ten minutes either way, in nanoseconds. A time given in seconds, or left at zero, would fall
    // far outside.
    EXPECT_LT(std::abs(mtime - now), int64_t{600} * 1000000000) << k << " has a time of its store";
  }).ok());
  const std::map<std::string, int64_t> want = {{"blk/1/1", 1000}, {"blk/2/1", 1}, {"blk/2/2", 1},
                                               {"blk/2/3", 1},    {"blk/2/4", 1}, {"seg/1/2", big.size()}};
  EXPECT_EQ(listed, want) << "drive 1's objects only, and not the probe of conditional puts";
  // The same in pages of two keys.
  S3Config paged;
  // Names the same bucket and folder as store above, so both listings must agree.
  paged.endpoint = gw_->endpoint;
  paged.bucket = "taken-keys";
  paged.prefix = "svc/";
  paged.region = gw_->region;
  paged.creds = {gw_->accessKey, gw_->secretKey, ""};
  // Six keys at two a page take at least three requests, so the listing has to carry on correctly
  // from page to page.
  paged.listPage = 2;
  auto pages = S3Objects::Open(paged);
  ASSERT_TRUE(pages.ok()) << pages.status().message();
  std::map<std::string, int64_t> again;
  ASSERT_TRUE((*pages)->ForEach(1, [&](const std::string& k, int64_t size, int64_t) {
    // The map would swallow a repeated key, so it is looked up before the insert.
    EXPECT_FALSE(again.count(k)) << k << " listed twice";
    again[k] = size;
  }).ok());
  EXPECT_EQ(again, want);

  // Size() and OpenReader() report a missing object as success with an empty value, and ReadAll()
  // as an error with code 404. Callers have to test for both forms.
  auto none = store->Size(1, "blk/9/9");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto reader = store->OpenReader(1, "blk/9/9");
  ASSERT_TRUE(reader.ok());
  EXPECT_FALSE(*reader);
  EXPECT_EQ(store->ReadAll(1, "blk/9/9", 100).status().code(), 404);
  ASSERT_TRUE(store->Remove(1, "blk/1/1").ok());
  EXPECT_FALSE(*store->Size(1, "blk/1/1"));
  EXPECT_TRUE(store->Remove(1, "blk/1/1").ok()) << "removing what is gone succeeds";
  EXPECT_EQ(store->Put(1, "blk/../../x", "x").status().code(), 400);
  // "of drive 2" is 10 bytes long; -1 stands for a missing object.
  EXPECT_EQ(store->Size(2, "blk/1/1")->value_or(-1), 10) << "drive 2 is another folder";
}

TEST_F(S3Test, AStoreWithoutConditionalPutsIsCheckedBeforeEachPutAndMountsGoThroughTheService) {
  S3Config c;
  c.endpoint = gw_->endpoint;
  c.bucket = "unconditional";
  c.region = gw_->region;
  c.creds = {gw_->accessKey, gw_->secretKey, ""};
  // Declares the store unable to refuse a put of a taken key. The outcomes below must still be the
  // same three as with conditional puts.
  c.conditionalPuts = false;
  auto made = S3Objects::OpenMakingBucket(c);
  ASSERT_TRUE(made.ok()) << made.status().message();
  auto store = *made;
  EXPECT_FALSE(store->DirectPutsKeepObjects());
  EXPECT_EQ(*store->Put(1, "blk/1/1", "first"), PutOutcome::kStored);
  EXPECT_EQ(*store->Put(1, "blk/1/1", "first"), PutOutcome::kSame);
  EXPECT_EQ(*store->Put(1, "blk/1/1", "other"), PutOutcome::kOther);
  EXPECT_EQ(*store->ReadAll(1, "blk/1/1", 100), "first");

  std::string dir = TempDir();
  Options o;
  o.dataDir = dir + "/data";
  o.create = true;
  o.objects = store;
  auto svc = Service::Open(o);
  ASSERT_TRUE(svc.ok());
  ASSERT_TRUE((*svc)->CreateDrive("home").ok());
  auto tok = (*svc)->AddToken("home");
  ASSERT_TRUE(tok.ok());
  // Port 0 lets the system choose a free port, which url() then tells.
  ASSERT_TRUE((*svc)->Start("127.0.0.1:0").ok());
  TestClient m((*svc)->url(), tok->token);
  ASSERT_TRUE(m.Hello("m").ok());
  proto::SignResp s;
  // The first list names keys to put and the second keys to get.
  ASSERT_TRUE(m.Call(proto::kSign, proto::SignReq{{"blk/1/2"}, {"blk/1/2"}}, &s).ok());
  EXPECT_TRUE(s.Proxy) << "no URL of the store, where a put could replace an object";
  ASSERT_TRUE(m.PutObject("blk/1/2", "through the service").ok());
  // The service itself has to notice that the key is taken and answer as a store with conditional
  // puts would.
  EXPECT_EQ(m.Put("/o/blk/1/2", "other").status, 412);
  EXPECT_EQ(*m.GetObject("blk/1/2"), "through the service");
  (*svc)->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

class S3ServiceTest : public ServiceFixture {
 protected:
  void Tune(Options& o) override {
    gw_ = &RadosGw::Shared();
    // Leaves store_ empty and returns; SetUp() then ends the test with the gateway's own message.
    if (!gw_->failure.empty()) return;
    // A bucket of its own for every data directory: drive numbers count from
    // 1 in each.
    static int n = 0;
    // The counter separates data directories within one process and the pid separates processes,
    // as in "service-4711-2".
    store_ = gw_->Store("service-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    o.objects = store_;
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_TRUE(gw_->failure.empty()) << gw_->failure;
    ASSERT_TRUE(store_);
  }
  // A function that returns a value cannot use ASSERT, so after a failed call the test goes on
  // with what the reply holds; callers check the list sizes where it matters.
  proto::SignResp Sign(TestClient& c, std::vector<std::string> put, std::vector<std::string> get) {
    proto::SignResp r;
    Status st = c.Call(proto::kSign, proto::SignReq{std::move(put), std::move(get)}, &r);
    EXPECT_TRUE(st.ok()) << st.message();
    return r;
  }
  // A client of the store that carries nothing but what a signed URL holds.
  TestClient AtStore() {
    TestClient t(gw_->endpoint, "");
    t.proto = "";
    return t;
  }
  // A put at a signed URL as a mount sends it: with "If-None-Match: *".
  int PutAt(const std::string& path, const std::string& body) {
    httplib::Client c(gw_->endpoint);
    auto r = c.Put(path, {{"If-None-Match", "*"}}, body, "application/octet-stream");
    // 0 when no answer came at all, which matches none of the expected statuses.
    return r ? r->status : 0;
  }
  RadosGw* gw_ = nullptr;
  std::shared_ptr<S3Objects> store_;
};

TEST_F(S3ServiceTest, SignedUrlsOfTheStoreCarryObjectsAndRefuseTamperingAndExpiry) {
  auto a = Mount("a");
  std::string key = proto::BlockKey(a->client, 1), key2 = proto::BlockKey(a->client, 2);
  proto::SignResp s = Sign(*a, {key, key2}, {key});
  ASSERT_FALSE(s.Proxy);
  ASSERT_EQ(s.Put.size(), 2u);
  ASSERT_EQ(s.Get.size(), 1u);
  EXPECT_EQ(s.Put[0].rfind(gw_->endpoint + "/", 0), 0u) << "a URL of the store: " << s.Put[0];
  // Expires is in seconds since the epoch: one hour ahead, give or take a minute.
  EXPECT_NEAR(static_cast<double>(s.Expires), static_cast<double>(NowNs() / 1000000000 + 3600), 60);
  EXPECT_EQ(s.Put[0].find(gw_->secretKey), std::string::npos);

  TestClient at = AtStore();
  const std::string bytes = Pattern(300000, 4);
  EXPECT_EQ(PutAt(PathOf(s.Put[0]), bytes), 200);
  Raw got = at.Get(PathOf(s.Get[0]));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == bytes);
  // Both ends of a Range are inclusive, so 5-9 is five bytes.
  Raw part = at.Get(PathOf(s.Get[0]), {{"Range", "bytes=5-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(5, 5));

  // The taken-key rule holds at the store for a mount's put, which carries
  // the condition: other bytes are refused and the object stays.
  std::string upload = PathOf(Sign(*a, {key}, {}).Put[0]);
  EXPECT_EQ(at.Put(upload, "other bytes").status, 403)
      << "the condition is signed: a put without it, which would replace the object, is refused";
  // 412 and not 403: the signature is accepted this time and the condition fails, since the key is
  // taken.
  EXPECT_EQ(PutAt(upload, "other bytes"), 412);
  EXPECT_TRUE(*store_->ReadAll(drive_.id, key, 1 << 20) == bytes);

  // Tampered: another key, another method, an altered signature or expiry.
  std::string path = PathOf(s.Get[0]);
  // Edits a copy of the path. If the text to replace is absent, the check fails here, because an
  // unchanged URL would prove nothing about tampering.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string p = path;
    size_t at = p.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? p : p.replace(at, from.size(), to);
  };
  // "X-Amz-Signature=" is 16 characters long; the rest of the URL is taken as the signature.
  std::string sig = path.substr(path.find("X-Amz-Signature=") + 16);
  std::string flipped = sig;
  // Changes one digit and keeps the length and form, so the refusal is about the signature's
  // value.
  flipped[3] = flipped[3] == '0' ? '1' : '0';
  for (const auto& bad : {replaced(key, key2), replaced(sig, flipped),
                          replaced("X-Amz-Expires=3600", "X-Amz-Expires=7200")}) {
    Raw r = at.Get(bad);
    EXPECT_EQ(r.status, 403) << bad;
    // Nothing was uploaded under key2, yet the answer is a signature error and not 404: the store
    // checks the signature before it looks for the object.
    EXPECT_NE(r.body.find("SignatureDoesNotMatch"), std::string::npos) << r.body;
  }
  // Sends the very bytes already stored, so the content cannot be the reason for the refusal.
  EXPECT_EQ(PutAt(path, bytes), 403) << "a download URL does not upload";

  // Expired: a URL signed two hours ago for one hour.
  auto old = store_->Presign("GET", drive_.id, key, NowNs() / 1000000000 - 7200, 3600);
  // The hour it was good for ended an hour ago, which leaves ample room for clocks that differ.
  ASSERT_TRUE(old.ok());
  Raw expired = at.Get(PathOf(*old));
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.body.find("SignatureDoesNotMatch"), std::string::npos)
      << "refused for its age, not its signature: " << expired.body;

  // A URL signed for the drive reaches only that drive's folder.
  EXPECT_EQ(PathOf(*old).find("/" + std::to_string(drive_.id) + "/" + key + "?"), 
            PathOf(*old).find('/', 1));
}

TEST_F(S3ServiceTest, ADriveInABucketTellsNoFreeSpace) {
  // The service cannot know what the bucket may still take: its answers say
  // 0, "cannot tell", whatever the data directory's disk has free.
  auto a = Mount("a");
  proto::PollResp r;
  Status st = a->Call(proto::kPoll, proto::PollReq{}, &r);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(r.Usage.Free, 0u);
}

TEST_F(S3ServiceTest, TheProxyAndGcWorkAgainstTheStore) {
  auto a = Mount("a");
  a->drive = std::to_string(DriveIdentity(drive_.epoch));
  std::string key = proto::BlockKey(a->client, 7);
  // 1048593 bytes, a little over 1 MiB, so that the range read below can cross that offset.
  const std::string bytes = Pattern((1 << 20) + 17, 5);
  ASSERT_TRUE(a->PutObject(key, bytes).ok());
  auto back = a->GetObject(key);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_TRUE(*back == bytes);
  // Offsets 1048570 to 1048580, both included, are 11 bytes on either side of 1048576.
  Raw part = a->Get("/o/" + key, {{"Range", "bytes=1048570-1048580"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(1048570, 11));
  // A client that lost the first answer can repeat its put and get success.
  EXPECT_TRUE(a->PutObject(key, bytes).ok()) << "the same bytes again";
  Raw other = a->Put("/o/" + key, "other");
  EXPECT_EQ(other.status, 412);
  EXPECT_EQ(TestClient::Trim(other.body), "object exists with other content");
  EXPECT_EQ(a->Get("/o/" + proto::BlockKey(a->client, 8)).status, 404);

  // Not named by any block map: gc removes it from the bucket once it is
  // older than the age; younger objects stay.
  auto young = svc_->Gc(std::chrono::hours(1));
  ASSERT_TRUE(young.ok()) << young.status().message();
  EXPECT_EQ(young->removed, 0);
  EXPECT_TRUE(store_->Size(drive_.id, key)->has_value());
  // A negative age sets the limit a minute into the future, so an object stored a moment ago
  // already counts as old, even if the store's clock runs slightly ahead.
  auto gc = svc_->Gc(std::chrono::seconds(-60));
  ASSERT_TRUE(gc.ok()) << gc.status().message();
  EXPECT_EQ(gc->removed, 1);
  EXPECT_EQ(gc->removedBytes, static_cast<int64_t>(bytes.size()));
  EXPECT_FALSE(store_->Size(drive_.id, key)->has_value());
}

// Takes over a string the C interface allocated and frees it. Null gives an empty string, and free
// accepts null.
std::string Take(char* s) {
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

TEST_F(S3ServiceTest, AMountReadsAndWritesAcrossBlockEdgesStraightFromTheStore) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto prev = SetLogSink([&](std::string_view l) {
    // Log lines can come from threads of the service and the mounts, not just from this one.
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  // Imported content lands in the bucket.
  fs::path base = dir_;
  fs::create_directories(base / "seed");
  // Two blocks: a whole one of 16 MiB and a second of 5000 bytes.
  const std::string seeded = Pattern((16 << 20) + 5000, 6);
  std::ofstream(base / "seed/big", std::ios::binary) << seeded;
  auto imp = Import(*svc_, "home", (base / "seed").string());
  ASSERT_TRUE(imp.ok()) << imp.status().message();

  // Every object request that reaches the service fails from here on: a
  // mount that reads or writes does so at the store.
  httplib::Client svcHttp(svc_->url());
  // An assertion in a lambda returns from the lambda alone, so after a failure here the test
  // records it and goes on.
  auto set = [&](const std::string& json) {
    auto r = svcHttp.Post("/t/faults", json, "application/json");
    ASSERT_TRUE(r && r->status == 200) << json;
  };
  set(R"({"object": {"mode": "status", "status": 503, "count": 100000}})");
  set(R"({"upload": {"mode": "fail", "status": 503, "count": 100000}})");

  // Each mount gets a cache directory of its own, so the second cannot find the first one's data
  // on disk.
  fs::create_directories(base / "cache1");
  fs::create_directories(base / "cache2");
  char* err = nullptr;
  uint64_t h = dc_mount(svc_->url().c_str(), token_.c_str(), "one", (base / "cache1").c_str(), 256,
                        1000, 1000, nullptr, &err);
  // A handle of 0 means the mount failed, and err then may hold the reason.
  ASSERT_NE(h, 0u) << (err ? err : "");
  dc_attr big;
  // Parent 1 is the root of the drive, where the import put the file.
  ASSERT_EQ(dc_lookup(h, 1, "big", &big), 0);
  ASSERT_EQ(dc_open(h, big.ino), 0);
  std::string got(8192, '\0');
  int64_t count = 0;
  // The last 4096 bytes of block 0 and the first 4096 of block 1, which holds 5000, so the full
  // count of 8192 is due.
  ASSERT_EQ(dc_read(h, big.ino, (16 << 20) - 4096, got.data(), 8192, &count), 0);
  ASSERT_EQ(count, 8192);
  EXPECT_TRUE(got == seeded.substr((16 << 20) - 4096, 8192)) << "across the edge of block 0";
  EXPECT_EQ(dc_close(h, big.ino), 0);

  // A new file of two whole blocks and a part, written across the edges in
  // pieces that straddle them.
  const std::string content = Pattern((32 << 20) + 12345, 7);
  dc_attr made;
  ASSERT_EQ(dc_create(h, 1, "written", 0, 0644, nullptr, &made), 0);
  // 16 MiB and 32 MiB are not multiples of 3 MiB: the piece at 15 MiB crosses the first edge, and
  // the last piece, at 30 MiB and 2 MiB + 12345 bytes long, crosses the second.
  for (size_t at = 0; at < content.size();) {
    size_t n = std::min<size_t>(3 << 20, content.size() - at);
    ASSERT_EQ(dc_write(h, made.ino, at, content.data() + at, static_cast<int64_t>(n)), 0) << at;
    at += n;
  }
  // The second mount has a cache of its own and sees just what has left this one, so everything is
  // flushed before it starts.
  ASSERT_EQ(dc_fsync(h, made.ino), 0);
  ASSERT_EQ(dc_close(h, made.ino), 0);
  ASSERT_EQ(dc_fsync(h, 0), 0);

  // Another mount, with a cold cache, reads it back across both edges.
  uint64_t h2 = dc_mount(svc_->url().c_str(), token_.c_str(), "two", (base / "cache2").c_str(),
                         256, 1000, 1000, nullptr, &err);
  ASSERT_NE(h2, 0u) << (err ? err : "");
  dc_attr seen;
  ASSERT_EQ(dc_lookup(h2, 1, "written", &seen), 0);
  EXPECT_EQ(seen.size, content.size());
  ASSERT_EQ(dc_open(h2, seen.ino), 0);
  // 10000 bytes on each side of the edge. The last block holds 12345, so the read at 32 MiB still
  // comes back whole.
  for (uint64_t edge : {uint64_t{16} << 20, uint64_t{32} << 20}) {
    std::string piece(20000, '\0');
    ASSERT_EQ(dc_read(h2, seen.ino, edge - 10000, piece.data(), 20000, &count), 0);
    ASSERT_EQ(count, 20000);
    EXPECT_TRUE(piece == content.substr(edge - 10000, 20000)) << "at " << edge;
  }
  EXPECT_EQ(dc_close(h2, seen.ino), 0);

  // The bytes are in the bucket, none in the data directory.
  std::set<std::string> kinds;
  int64_t stored = 0;
  ASSERT_TRUE(store_->ForEach(drive_.id, [&](const std::string& k, int64_t size, int64_t) {
    // Keeps the first part of the key, such as "blk" or "seg".
    kinds.insert(k.substr(0, 3));
    stored += size;
  }).ok());
  EXPECT_TRUE(kinds.count("blk")) << "whole blocks are objects of their own";
  // At least the 50348993 bytes of both files; the bucket may hold more than the files' own
  // content.
  EXPECT_GE(stored, static_cast<int64_t>(seeded.size() + content.size()));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "data/objects" / std::to_string(drive_.id)));

  // The store's secret is in no log line, status record or conflict log.
  std::string status = Take(dc_status(h)) + Take(dc_status(h2));
  std::string conflicts = Take(dc_conflicts(h)) + Take(dc_conflicts(h2));
  dc_unmount(h2);
  dc_unmount(h);
  SetLogSink(prev);
  EXPECT_FALSE(status.empty());
  EXPECT_EQ(status.find(gw_->secretKey), std::string::npos) << status;
  EXPECT_EQ(conflicts.find(gw_->secretKey), std::string::npos);
  std::lock_guard lk(mu);
  for (const auto& l : lines) EXPECT_EQ(l.find(gw_->secretKey), std::string::npos) << l;
}

// `vantrel-service ARGS` with extra environment; its standard output and
// error together. Until Stop (or the end of the run when wait), the output
// read so far.
class Command {
 public:
  Command(std::vector<std::string> args, const std::vector<std::string>& env) {
    int fds[2];
    // Without a pipe pid_ stays -1 and out_ null: WaitFor() then returns "" and Stop() returns -1.
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both output streams of the child go into one pipe, so its log lines and normal output arrive
    // together in output.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // The first argument is also the path to run: posix_spawn does not search PATH.
    args.insert(args.begin(), VANTREL_SERVICE_BIN);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The list is completed before pointers into it are taken, since growing it could move the
    // strings. AWS_ variables of the surrounding environment are dropped, so the child sees just
    // those a test passes.
    std::vector<std::string> all(env);
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("AWS_", 0) != 0) all.emplace_back(*e);
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Returns an error number instead of setting errno. With pid_ at -1 Stop() has no process to
    // signal or wait for.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now. If it stayed open, reading would not reach the end
    // of the output when the child exits.
    out_ = ::fdopen(fds[0], "r");
  }
  ~Command() { Stop(); }
  // Reads until a line holds text; that line.
  std::string WaitFor(const std::string& text) {
    char line[4096];
    // Blocks until the text appears or the output ends; there is no time limit. What was read on
    // the way is kept in output, and a line over 4095 bytes comes in pieces that are searched one
    // by one.
    while (out_ && std::fgets(line, sizeof line, out_)) {
      output += line;
      if (std::string_view(line).find(text) != std::string_view::npos) return line;
    }
    return "";
  }
  // Ends it (SIGTERM, or waits when it ends by itself); its exit status.
  int Stop(bool terminate = true) {
    // A second call, such as the destructor's after an explicit Stop(), returns the status already
    // known.
    if (pid_ <= 0) return rc_;
    if (terminate) ::kill(pid_, SIGTERM);
    // The output is drained before waitpid: a child blocked on a full pipe would not exit, and
    // waiting for it first would hang.
    char buf[4096];
    size_t n;
    while (out_ && (n = std::fread(buf, 1, sizeof buf, out_)) > 0) output.append(buf, n);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_) std::fclose(out_);
    out_ = nullptr;
    // A child killed by a signal gives 128 plus its number, so 143 for SIGTERM; a plain 0 means
    // that it ended by itself in good order.
    rc_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return rc_;
  }
  std::string output;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int rc_ = -1;
};

TEST_F(S3Test, TheCommandsServeImportAndCollectAtTheStoreAndNeverShowItsSecret) {
  auto store = gw_->Store("commands");
  ASSERT_TRUE(store);
  std::string dir = TempDir();
  std::string data = dir + "/data";
  std::string creds = dir + "/store";
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // mode is set and a command reads it.
  std::ofstream(creds) << "[default]\naccess_key_id = " << gw_->accessKey
                       << "\nsecret_access_key = " << gw_->secretKey << "\nregion = " << gw_->region
                       << "\nendpoint_url = " << gw_->endpoint << "\n";
  ::chmod(creds.c_str(), 0600);
  // The credentials reach the commands in two ways, by file and by environment, and both must open
  // the same bucket and folder.
  const std::vector<std::string> viaFile = {"--objects", "s3://commands/site", "--s3-credentials",
                                            creds};
  const std::vector<std::string> viaEnv = {
      "AWS_ACCESS_KEY_ID=" + gw_->accessKey, "AWS_SECRET_ACCESS_KEY=" + gw_->secretKey,
      "AWS_REGION=" + gw_->region, "AWS_ENDPOINT_URL=" + gw_->endpoint};
  std::string everything;
  // Runs a command to its natural end and adds its output to everything, which is searched for the
  // secret at the end.
  auto run = [&](std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    Command c(std::move(args), env);
    int rc = c.Stop(false);
    everything += c.output;
    return std::make_pair(rc, c.output);
  };
  ASSERT_EQ(run({"init", "--data", data}).first, 0);
  ASSERT_EQ(run({"drive", "create", "home", "--data", data}).first, 0);
  ASSERT_EQ(run({"token", "add", "home", "--out", dir + "/token", "--data", data}).first, 0);
  fs::create_directories(dir + "/tree");
  // One byte more than a block, so the second block holds a single byte.
  const std::string content = Pattern((16 << 20) + 1, 9);
  std::ofstream(dir + "/tree/f", std::ios::binary) << content;
  auto imported = run({"import", "home", dir + "/tree", "--data", data, "--objects", "s3://commands/site"},
                      viaEnv);
  ASSERT_EQ(imported.first, 0) << imported.second;

  std::vector<std::string> serveArgs = {"serve", "--listen", "127.0.0.1:0", "--data", data};
  serveArgs.insert(serveArgs.end(), viaFile.begin(), viaFile.end());
  // No extra environment, and AWS_ variables are filtered out, so the credentials can come from
  // the file alone.
  Command serve(serveArgs, {});
  std::string line = serve.WaitFor(" on http://");
  ASSERT_FALSE(line.empty()) << serve.output;
  // output holds what was read up to the line with the address, so the store has to be announced
  // no later than that line.
  EXPECT_NE(serve.output.find("objects: s3://commands/site/ at " + gw_->endpoint), std::string::npos)
      << serve.output;
  std::string url = line.substr(line.find(" on http://") + 4);
  while (!url.empty() && isspace(static_cast<unsigned char>(url.back()))) url.pop_back();
  std::ifstream tin(dir + "/token");
  std::string token;
  tin >> token;
  TestClient c(url, token);
  ASSERT_TRUE(c.Hello("cli").ok());
  proto::WatchResp root;
  // Directory 1 is the root; its one entry, with its block list, is the imported file.
  ASSERT_TRUE(c.Call(proto::kWatch, proto::WatchReq{{proto::WatchDir{1, 0}}}, &root).ok());
  ASSERT_EQ(root.Dirs.size(), 1u);
  ASSERT_EQ(root.Dirs[0].Entries.size(), 1u);
  proto::Entry blocks = root.Dirs[0].Entries[0];
  ASSERT_EQ(blocks.Blocks.size(), 2u);
  proto::SignResp signedUrls;
  ASSERT_TRUE(c.Call(proto::kSign, proto::SignReq{{}, {blocks.Blocks[1].Key}}, &signedUrls).ok());
  ASSERT_EQ(signedUrls.Get.size(), 1u);
  EXPECT_EQ(signedUrls.Get[0].rfind(gw_->endpoint + "/commands/site/", 0), 0u) << signedUrls.Get[0];
  TestClient at(gw_->endpoint, "");
  at.proto = "";
  Raw last = at.Get(PathOf(signedUrls.Get[0]));
  EXPECT_EQ(last.status, 200);
  // Everything past 16 MiB, which is the one byte of the second block.
  EXPECT_EQ(last.body, content.substr(16 << 20));
  Raw viaProxy = c.Get("/o/" + blocks.Blocks[0].Key);
  EXPECT_EQ(viaProxy.status, 200);
  EXPECT_TRUE(viaProxy.body == content.substr(0, 16 << 20));
  Raw refused = c.Get("/o/blk/9/9");
  everything += signedUrls.Get[0] + refused.body + viaProxy.headers.begin()->second;
  // Stop() sends SIGTERM, so 0 and not 143 shows that the service caught it and shut down in
  // order.
  EXPECT_EQ(serve.Stop(), 0);
  everything += serve.output;

  // With age 0 no object is spared for being young, so the count of 0 has to come from the block
  // maps naming both.
  auto gc = run({"gc", "--age", "0", "--data", data, "--objects", "s3://commands/site",
                 "--s3-credentials", creds});
  EXPECT_EQ(gc.first, 0) << gc.second;
  EXPECT_NE(gc.second.find("removed 0 objects"), std::string::npos) << "both are named: " << gc.second;

  // A credentials file others can read is refused before anything starts.
  ::chmod(creds.c_str(), 0640);
  auto open = run({"gc", "--data", data, "--objects", "s3://commands/site", "--s3-credentials", creds});
  EXPECT_EQ(open.first, 1);
  EXPECT_NE(open.second.find("can be read by others"), std::string::npos) << open.second;
  // The wrong key contains the real one, so a command that echoed the key it was given would also
  // be caught by the last search.
  auto wrong = run({"gc", "--data", data, "--objects", "s3://commands/site"},
                   {"AWS_ACCESS_KEY_ID=" + gw_->accessKey, "AWS_SECRET_ACCESS_KEY=wrong" + gw_->secretKey,
                    "AWS_REGION=" + gw_->region, "AWS_ENDPOINT_URL=" + gw_->endpoint});
  EXPECT_EQ(wrong.first, 1);
  EXPECT_NE(wrong.second.find("refuses the credentials for bucket commands (403)"), std::string::npos)
      << wrong.second;

  EXPECT_EQ(everything.find(gw_->secretKey), std::string::npos) << everything;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vantrel::service::testing
