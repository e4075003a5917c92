// Administration against a running service: import of a local tree, removal
// of unused objects, and the test fault knobs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "service/crypto.h"
#include "service/import.h"
#include "service/testing/fixture.h"
#include "volume/proto/keys.h"
#include "volume/util/clock.h"

namespace vantrel::service::testing {
namespace {

// Checks the service's administration from both ends: a change is made on the service object or
// through its fault endpoint, and its effect is read back as a mount sees it, over HTTP calls and
// object downloads. Tests on AdminTest run once; those on TokenTest run for each store and, where
// the store is SQLite, also look into the database file itself. The two plain tests at the end
// open a service of their own, because one edits the data directory between two openings and the
// other needs a start that is refused.
class AdminTest : public ServiceFixture {};
// Token numbering and revocation, once per store.
class TokenTest : public OverStores<ServiceFixture> {};

// The stream is a temporary, so the file is flushed and closed before this returns and an import
// that follows reads all of it. The directory must exist already.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(AdminTest, ImportCopiesTheTreeAndMergesIntoWhatIsThere) {
  std::string src = dir_ + "/src";
  std::filesystem::create_directories(src + "/docs/deep");
  // Ten bytes over 16 MiB, so the file takes two blocks. The X is the first byte of the second
  // one, so a split at a wrong offset shows when the tail is compared below.
  std::string big(16 * 1024 * 1024 + 10, 'b');
  big[16 * 1024 * 1024] = 'X';
  WriteFile(src + "/docs/big.bin", big);
  WriteFile(src + "/docs/deep/small.txt", "small");
  WriteFile(src + "/empty", "");
  ASSERT_EQ(::chmod((src + "/docs/deep/small.txt").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("docs/deep/small.txt", (src + "/ln").c_str()), 0);
  // utimes takes the access time first and the modification time second, each as seconds and
  // microseconds; only the second pair is checked below.
  struct timeval times[2] = {{1000, 0}, {2000, 500}};
  ASSERT_EQ(::utimes((src + "/empty").c_str(), times), 0);

  // A mount that is already there sees the import through its poll.
  auto a = Mount("a");
  // The position of this first poll is the starting point for the second, which then has to report
  // what the import changed in between.
  proto::PollResp p0;
  ASSERT_TRUE(a->Call(proto::kPoll, proto::PollReq{}, &p0).ok());
  auto st = Import(*svc_, "home", src);
  ASSERT_TRUE(st.ok()) << st.status().message();
  // The two are docs and docs/deep; the source directory itself is not counted. The files are
  // big.bin, small.txt and empty, and the bytes are those of big.bin plus the 5 of "small", so the
  // link adds none.
  EXPECT_EQ(st->dirs, 2);
  EXPECT_EQ(st->files, 3);
  EXPECT_EQ(st->links, 1);
  EXPECT_EQ(st->bytes, static_cast<int64_t>(big.size() + 5));
  EXPECT_TRUE(st->refused.empty());
  proto::PollResp p1;
  ASSERT_TRUE(a->Call(proto::kPoll, proto::PollReq{p0.Pos}, &p1).ok());
  EXPECT_FALSE(p1.Changed.empty());
  EXPECT_EQ(p1.Usage.Bytes, big.size() + 5);

  proto::DirSnap root = Snap(*a, kRootIno);
  auto ln = Find(root, "ln");
  ASSERT_TRUE(ln);
  EXPECT_EQ(ln->Target, "docs/deep/small.txt");
  auto empty = Find(root, "empty");
  ASSERT_TRUE(empty);
  // In nanoseconds: 2000 s is 2000000000000 and 500 microseconds add 500000.
  EXPECT_EQ(empty->Attr.Mtime, 2000000500000);
  EXPECT_TRUE(empty->Blocks.empty());
  auto docs = Find(root, "docs");
  ASSERT_TRUE(docs);
  auto bigEntry = Find(Snap(*a, docs->Ino), "big.bin");
  ASSERT_TRUE(bigEntry);
  ASSERT_EQ(bigEntry->Blocks.size(), 2u);
  EXPECT_EQ(bigEntry->Attr.Size, big.size());
  auto tail = a->GetObject(bigEntry->Blocks[1].Key);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, big.substr(16 * 1024 * 1024));
  auto deep = Find(Snap(*a, docs->Ino), "deep");
  ASSERT_TRUE(deep);
  auto small = Find(Snap(*a, deep->Ino), "small.txt");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Attr.Mode, S_IFREG | 0600u);

  // A second import merges directories and refuses files that are there.
  std::filesystem::remove(src + "/docs/big.bin");
  // The new file goes into a directory the drive already has. It is looked up below through the
  // inode number found before this import, so it shows only if that directory was kept and not
  // replaced.
  WriteFile(src + "/docs/deep/new.txt", "new");
  // small.txt, empty and ln are still in the source and on the drive. Refusing them must not fail
  // the import as a whole.
  auto again = Import(*svc_, "home", src);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(Find(Snap(*a, deep->Ino), "new.txt"));
  // An unchanged count means that docs, empty and ln were not added a second time.
  EXPECT_EQ(Snap(*a, kRootIno).Entries.size(), root.Entries.size());
}

TEST_F(AdminTest, GcRemovesOnlyObjectsNoFileNames) {
  auto a = Mount("a");
  // Both objects are uploaded, but only the first is named by a committed file, which is the one
  // difference the collection may act on.
  std::string used = proto::BlockKey(a->client, 1), unused = proto::BlockKey(a->client, 2);
  ASSERT_TRUE(a->PutObject(used, "used").ok());
  ASSERT_TRUE(a->PutObject(unused, "unused").ok());
  proto::CommitReq req;
  proto::Op cr = Create(kRootIno, Alloc(*a), "f", FileAttr(4), Ver(a->client, 1));
  cr.Blocks = {proto::Block{0, used, 0, 4}};
  req.Ops = {cr};
  // The commit lists the object with its size; the 4 here, in the block and in the file's
  // attributes is the length of "used".
  req.Objects = {proto::Object{used, 4}};
  ASSERT_TRUE(Commit(*a, req).ok());

  auto young = svc_->Gc();  // both are younger than the default age
  ASSERT_TRUE(young.ok());
  EXPECT_EQ(young->removed, 0);
  // A minimum age of minus one second makes even objects stored a moment ago old enough, so only
  // whether a file names them decides.
  auto rep = svc_->Gc(std::chrono::seconds(-1));
  ASSERT_TRUE(rep.ok()) << rep.status().message();
  EXPECT_EQ(rep->removed, 1);
  // The length of "unused".
  EXPECT_EQ(rep->removedBytes, 6);
  EXPECT_TRUE(a->GetObject(used).ok());
  EXPECT_EQ(a->GetObject(unused).status().code(), 404);
}

TEST_F(AdminTest, FaultKnobsBreakCallsAndObjectsOnRequest) {
  auto a = Mount("a");
  std::string key = proto::BlockKey(a->client, 1);
  ASSERT_TRUE(a->PutObject(key, std::string(5000, 'o')).ok());
  // A failed ASSERT in here leaves only the lambda; the test is marked as failed but runs on.
  auto set = [&](const std::string& json) {
    httplib::Client h(svc_->url());
    auto r = h.Post("/t/faults", json, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  };

  set(R"({"fail": {"method": "Alloc", "status": 421, "instance": 7, "count": 1}})");
  // Post gives the raw reply, so that the status and the instance header can both be checked.
  Raw redirected = a->Post(proto::kAlloc, "");
  EXPECT_EQ(redirected.status, 421);
  EXPECT_EQ(proto::ParseInstance(proto::GetHeader(redirected.headers, proto::kHeaderInstance)), 7u);
  EXPECT_EQ(a->Post(proto::kAlloc, "").status, 200) << "only the next call fails";

  set(R"({"signProxy": true})");
  proto::SignResp s;
  ASSERT_TRUE(a->Call(proto::kSign, proto::SignReq{{}, {key}}, &s).ok());
  EXPECT_TRUE(s.Proxy);

  set(R"({"clear": true, "object": {"mode": "cut", "after": 1000, "count": 1}})");
  // The cut applies to one download only, so a repeated attempt would fetch the whole body and
  // hide it.
  a->retryDropped = false;
  Raw cut = a->Get("/o/" + key);
  EXPECT_LT(cut.body.size(), 5000u) << "the body is cut";
  EXPECT_EQ(a->Get("/o/" + key).body.size(), 5000u);

  set(R"({"fail": {"method": "Watch", "status": 429, "count": 1},
          "object": {"mode": "status", "status": 503, "count": 2}})");
  // Both faults came in one request but count separately: this failed call uses up none of the two
  // object failures.
  EXPECT_EQ(a->Post(proto::kWatch, "").status, 429);
  EXPECT_EQ(a->Get("/o/" + key).status, 503);
  EXPECT_EQ(a->Get("/o/" + key).status, 503);
  EXPECT_EQ(a->Get("/o/" + key).body.size(), 5000u) << "only the next two downloads fail";

  httplib::Client h(svc_->url());
  // Posted directly, since the helper above insists on a 200. The knob names no method and asks
  // for a status that is no failure.
  auto bad = h.Post("/t/faults", R"({"fail": {"status": 200}})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_P(TokenTest, ARevokedTokenNoLongerServesAndTokensAreKeptHashed) {
  auto t = svc_->AddToken("home");
  ASSERT_TRUE(t.ok());
  TestClient c(svc_->url(), t->token);
  // The client is greeted before the revocation, so the 401 below shows that a session already
  // under way is cut off too.
  ASSERT_TRUE(c.Hello("c").ok());
  auto listed = svc_->Tokens("home");
  ASSERT_TRUE(listed.ok());
  // The fixture's own token and the one added here.
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& row : *listed) EXPECT_TRUE(row.hash.empty());
  ASSERT_TRUE(svc_->RevokeToken(t->id).ok());
  proto::AllocResp a;
  EXPECT_EQ(c.Call(proto::kAlloc, proto::Empty{}, &a).code(), 401);
  EXPECT_FALSE(svc_->RevokeToken(t->id).ok());
  // Neither token appears in the database file.
  std::ifstream db(dir_ + "/data/meta.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  // In write-ahead mode, recent changes may sit only in this file until a checkpoint moves them,
  // so the main file alone would not prove the point.
  std::ifstream wal(dir_ + "/data/meta.db-wal", std::ios::binary);
  bytes.append((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(t->token), std::string::npos);
  EXPECT_EQ(bytes.find(token_), std::string::npos);
}

TEST_P(TokenTest, ARevokedTokensNumberIsNeverGivenAgainAndTheListShowsIt) {
  // The fixture's token is 1; 2 is the newest when it is revoked, which a
  // number taken as the highest plus one would give again.
  auto t = svc_->AddToken("home");
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->id, 2);
  // Taken before the call, so the recorded time of revocation cannot be smaller; a token still in
  // force has 0 there.
  const int64_t before = NowNs();
  ASSERT_TRUE(svc_->RevokeToken(2).ok());
  auto next = svc_->AddToken("home");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->id, 3);

  auto listed = svc_->Tokens("home");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].revoked, 0);
  EXPECT_EQ((*listed)[1].id, 2);
  EXPECT_GE((*listed)[1].revoked, before);
  EXPECT_EQ((*listed)[2].revoked, 0);

  // No lookup by the token's hash finds its row, not even one that knows
  // nothing of the revoked column (an older version of the service).
  // (SQLite: the store an older version would open.)
  if (store() == Store::kSqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_ + "/data/meta.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM tokens WHERE hash=?", -1, &q, nullptr),
              SQLITE_OK);
    // The hash is bound as a blob because SQLite never treats a text value as equal to a blob;
    // bound as text, it would count 0 whatever the table held.
    const std::string hash = Sha256(t->token);
    sqlite3_bind_blob(q, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 0);
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(q);
    sqlite3_close(db);
  }

  // A revoked token stays refused, and revoking it again says so.
  TestClient c(svc_->url(), t->token);
  EXPECT_EQ(c.Hello("c").status().code(), 401);
  auto again = svc_->RevokeToken(2);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.message().find("revoked already"), std::string::npos) << again.message();
}

// A data directory made before revoked tokens were kept: its tokens table has
// no revoked column. Opening it adds one; its tokens keep working.
INSTANTIATE_TEST_SUITE_P(Stores, TokenTest, ::testing::ValuesIn(kStores), StoreName);

// Makes a store with the present code, takes its tokens table back to the older shape by hand,
// then opens it again and uses both tokens.
TEST(TokenStore, AnOlderStoreIsBroughtUpToDateAndKeepsItsTokens) {
  std::string dir = TempDir();
  Options o;
  o.dataDir = dir + "/data";
  o.create = true;
  o.keepAlive = std::chrono::seconds(1);
  std::string first, second;
  {
    // The inner scope destroys the service before the database is edited directly below.
    auto svc = Service::Open(o);
    ASSERT_TRUE(svc.ok()) << svc.status().message();
    ASSERT_TRUE((*svc)->CreateDrive("home").ok());
    auto a = (*svc)->AddToken("home");
    auto b = (*svc)->AddToken("home");
    ASSERT_TRUE(a.ok() && b.ok());
    first = a->token;
    second = b->token;
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((o.dataDir + "/meta.db").c_str(), &db), SQLITE_OK);
    // The table is rebuilt without the revoked column and its rows copied with their ids, so the
    // second token is still number 2. Setting the schema value back to 1 marks the store as older,
    // and the transaction keeps a failure from leaving it half changed.
    const char* older =
        "BEGIN;"
        "ALTER TABLE tokens RENAME TO tokens_now;"
        "CREATE TABLE tokens(id INTEGER PRIMARY KEY,"
        " drive INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE,"
        " hash BLOB NOT NULL UNIQUE, created INTEGER NOT NULL);"
        "INSERT INTO tokens SELECT id, drive, hash, created FROM tokens_now;"
        "DROP TABLE tokens_now;"
        "UPDATE meta SET value='1' WHERE key='schema';"
        "COMMIT;";
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, older, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  }
  // The second opening must find the existing store, not make one.
  o.create = false;
  auto svc = Service::Open(o);
  ASSERT_TRUE(svc.ok()) << svc.status().message();
  ASSERT_TRUE((*svc)->Start("127.0.0.1:0").ok());
  TestClient a((*svc)->url(), first);
  EXPECT_TRUE(a.Hello("a").ok()) << "a token of the older store still serves";
  // Number 2 is the second token; revoking it needs the column that the opening has just added.
  ASSERT_TRUE((*svc)->RevokeToken(2).ok());
  TestClient b((*svc)->url(), second);
  EXPECT_EQ(b.Hello("b").status().code(), 401);
  auto listed = (*svc)->Tokens("home");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].revoked, 0);
  EXPECT_NE((*listed)[1].revoked, 0);
  auto next = (*svc)->AddToken("home");
  ASSERT_TRUE(next.ok());
  // The revoked row stays in the table, so the next number is 3 and not 2 again.
  EXPECT_EQ(next->id, 3);
  (*svc)->Stop();
  std::filesystem::remove_all(dir);
}

TEST(FaultKnobs, AreOfferedOnlyOnLoopback) {
  std::string dir = TempDir();
  Options o;
  o.dataDir = dir + "/data";
  o.create = true;
  o.testFaults = true;
  // Opening succeeds even with the knobs on; the refusal comes from Start, which is given the
  // address.
  auto svc = Service::Open(o);
  ASSERT_TRUE(svc.ok());
  auto port = (*svc)->Start("0.0.0.0:0");
  EXPECT_FALSE(port.ok());
  EXPECT_NE(port.status().message().find("loopback"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::service::testing
