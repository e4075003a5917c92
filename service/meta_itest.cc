// The metadata store's promises to its callers where several service
// processes open one store: writers never lose each other's updates, and on
// PostgreSQL writers of different drives do not wait for each other.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "service/pg_meta.h"
#include "service/sqlite_meta.h"
#include "service/testing/fixture.h"

namespace vantrel::service::testing {
namespace {

using namespace std::chrono_literals;

// Runs each test once per store kind, on a fresh directory and, for PostgreSQL, its own database.
// first_ is the opening that creates the store; tests call Open again for a second one, which
// shares nothing with the first but the store itself and so stands in for another process.
class MetaTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    if (GetParam() == Store::kPostgres) PG_TEST_DATABASE(url_);
    // Only this opening may create the store. It comes after the database is set up, because Open
    // reads url_.
    auto m = Open(true);
    ASSERT_TRUE(m.ok()) << m.status().message();
    first_ = std::move(*m);
  }
  void TearDown() override {
    // The store is closed before its files are removed. Second openings are locals of the tests,
    // so they are already gone. The error code overload keeps a failed removal from throwing.
    first_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Another opening of the same store, as another process would make.
  Result<std::unique_ptr<Meta>> Open(bool create = false) {
    // Two openings meet in the same store because both use the same file path or the same database
    // URL.
    if (GetParam() == Store::kSqlite) {
      ASSIGN_OR_RETURN(auto m, SqliteMeta::Open(dir_ + "/meta.db", create));
      return std::unique_ptr<Meta>(std::move(m));
    }
    ASSIGN_OR_RETURN(auto m, PgMeta::Open(PgTarget{url_, ""}, create));
    return std::unique_ptr<Meta>(std::move(m));
  }

  // Uses the whole-store transaction, since the drive has no id yet that WriteDrive could take. An
  // early return destroys the transaction and so rolls it back.
  Result<int64_t> MakeDrive(Meta& m, const std::string& name) {
    ASSIGN_OR_RETURN(auto t, m.Write());
    ASSIGN_OR_RETURN(int64_t id, t->CreateDrive(name, 0, 0, "e-" + name, DirAttr()));
    RETURN_IF_ERROR(t->Commit());
    return id;
  }

  // Adds one to the drive's inode counter, read and written in one transaction.
  static Status Bump(Meta& m, int64_t drive, bool whole) {
    // whole picks the kind of lock; the update is the same. Reading and writing in one transaction
    // is the point: if two writers could both read 5, both would store 6 and one step would be
    // lost.
    ASSIGN_OR_RETURN(auto t, whole ? m.Write() : m.WriteDrive(drive));
    ASSIGN_OR_RETURN(auto d, t->GetDrive(drive));
    if (!d) return Status::Error("no drive");
    d->nextIno++;
    RETURN_IF_ERROR(t->PutDriveCounters(*d));
    return t->Commit();
  }

  std::string dir_, url_;
  std::unique_ptr<Meta> first_;
};

// Each successful Bump adds exactly one, so the final counter shows whether an update was lost: 4
// threads with 40 steps each must raise it by 160.
TEST_P(MetaTest, WritersOfTwoOpeningsNeverLoseAnUpdate) {
  auto second = Open();
  ASSERT_TRUE(second.ok()) << second.status().message();
  auto drive = MakeDrive(*first_, "home");
  ASSERT_TRUE(drive.ok()) << drive.status().message();
  uint64_t start = 0;
  {
    // The inner block ends this read transaction before the writers start.
    auto t = first_->Read();
    ASSERT_TRUE(t.ok());
    start = (*(*t)->GetDrive(*drive))->nextIno;
  }
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int i = 0; i < kThreads; ++i) {
    // Even threads write through first_ and odd ones through second, so writers compete both
    // within an opening and across the two.
    Meta* m = i % 2 ? second->get() : first_.get();
    // m and i are captured by value because they change or end with each loop step; the rest is by
    // reference and outlives the threads, which are joined below.
    ts.emplace_back([&, m, i] {
      for (int n = 0; n < kEach; ++n) {
        // Whole-store writers among the drive's own: both kinds exclude each other.
        if (!Bump(*m, *drive, (i + n) % 5 == 0).ok()) failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Begun after all threads are joined, so its snapshot includes every commit, those made through
  // first_ too.
  auto t = (*second)->Read();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*(*t)->GetDrive(*drive))->nextIno, start + kThreads * kEach);
}

TEST_P(MetaTest, AReadSeesOneSnapshotWhileAWriterCommits) {
  auto drive = MakeDrive(*first_, "home");
  ASSERT_TRUE(drive.ok()) << drive.status().message();
  auto r = first_->Read();
  ASSERT_TRUE(r.ok());
  // Reads once before the writer runs, so that the snapshot is fixed by then even in a store that
  // takes it at the first read.
  uint64_t before = (*(*r)->GetDrive(*drive))->nextIno;
  auto second = Open();
  ASSERT_TRUE(second.ok());
  // The commit must succeed while r is still open. If before is 2, the store now holds 3, r must
  // still answer 2, and a new read must answer 3.
  ASSERT_TRUE(Bump(**second, *drive, false).ok());
  EXPECT_EQ((*(*r)->GetDrive(*drive))->nextIno, before) << "the read moved off its snapshot";
  auto fresh = first_->Read();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*(*fresh)->GetDrive(*drive))->nextIno, before + 1);
}

// Goes through the ways a savepoint can end within one transaction, then checks after the commit
// that exactly the kept operations are there.
TEST_P(MetaTest, AnOperationUndoneToItsSavepointLeavesTheOthersAlone) {
  auto drive = MakeDrive(*first_, "home");
  ASSERT_TRUE(drive.ok()) << drive.status().message();
  auto item = [](uint64_t ino) {
    ItemRow r;
    r.ino = ino;
    r.attr = FileAttr();
    return r;
  };
  {
    auto t = first_->WriteDrive(*drive);
    ASSERT_TRUE(t.ok());
    Txn& x = **t;
    // Kept: an operation before any savepoint, and each one released.
    ASSERT_TRUE(x.PutItem(*drive, item(10)).ok());
    ASSERT_TRUE(x.PutEntry(*drive, kRootIno, "a", 10).ok());
    ASSERT_TRUE(x.Savepoint().ok());
    ASSERT_TRUE(x.PutItem(*drive, item(11)).ok());
    ASSERT_TRUE(x.PutEntry(*drive, kRootIno, "b", 11).ok());
    ASSERT_TRUE(x.Release().ok());
    // Undone: one that changed rows, including one kept before it.
    ASSERT_TRUE(x.Savepoint().ok());
    ASSERT_TRUE(x.PutItem(*drive, item(12)).ok());
    ASSERT_TRUE(x.PutEntry(*drive, kRootIno, "c", 12).ok());
    // Removes an entry written before the savepoint, so the undo has to bring a row back, not only
    // drop new ones.
    ASSERT_TRUE(x.DeleteEntry(*drive, kRootIno, "a").ok());
    ASSERT_TRUE(x.RollbackToSavepoint().ok());
    // Undone: one that changed nothing.
    ASSERT_TRUE(x.Savepoint().ok());
    ASSERT_TRUE(x.RollbackToSavepoint().ok());
    // The transaction goes on after the undo and sees what it had.
    auto a = x.Lookup(*drive, kRootIno, "a");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->value_or(0), 10u);
    // A savepoint after two undone ones shows that a rollback also closes its scope and that a new
    // one can be opened and kept.
    ASSERT_TRUE(x.Savepoint().ok());
    ASSERT_TRUE(x.PutItem(*drive, item(13)).ok());
    ASSERT_TRUE(x.PutEntry(*drive, kRootIno, "d", 13).ok());
    ASSERT_TRUE(x.Release().ok());
    ASSERT_TRUE(x.Commit().ok());
  }
  auto r = first_->Read();
  ASSERT_TRUE(r.ok());
  auto list = (*r)->List(*drive, kRootIno);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  // The comparison is by position, so it also expects the listing in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d"}));
  // The entry "c" is missing from the listing; this checks that its item row was undone as well.
  auto gone = (*r)->GetItem(*drive, 12);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

INSTANTIATE_TEST_SUITE_P(Stores, MetaTest, ::testing::ValuesIn(kStores), StoreName);

// A suite of its own so that its tests run on PostgreSQL only. A store with one writer gives a
// Write() for WriteDrive, and there the second writer below would wait for the first. The tests of
// MetaTest are not repeated under this name.
class PgMetaTest : public MetaTest {};

TEST_P(PgMetaTest, WritersOfOtherDrivesGoOnWhileADriveIsWritten) {
  auto a = MakeDrive(*first_, "a");
  auto b = MakeDrive(*first_, "b");
  ASSERT_TRUE(a.ok() && b.ok());
  auto second = Open();
  ASSERT_TRUE(second.ok());
  // Stays open until the other writer is done; committed earlier, it would no longer show that the
  // two can overlap.
  auto held = first_->WriteDrive(*a);
  ASSERT_TRUE(held.ok()) << held.status().message();
  // Only a hang would fail this: the drive b's writer needs no lock that a holds.
  auto other = std::async(std::launch::async, [&] { return Bump(**second, *b, false); });
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "drive b waited for drive a";
  Status st = other.get();
  EXPECT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE((*held)->Commit().ok());
}

TEST_P(PgMetaTest, TheUrlCarriesNoPasswordAndAnEmptyDatabaseIsNoStore) {
  std::string withPassword = url_;
  withPassword.insert(std::string("postgresql://").size(), "postgres:secret@");
  auto m = PgMeta::Open(PgTarget{withPassword, ""}, true);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.status().message().find("carries a password"), std::string::npos)
      << m.status().message();
  EXPECT_EQ(m.status().message().find("secret"), std::string::npos) << "the password is shown";

  std::string empty;
  PG_TEST_DATABASE(empty);
  // With create false, a database without the service's tables must be reported, not filled.
  auto none = PgMeta::Open(PgTarget{empty, ""}, false);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.status().message().find("holds no service"), std::string::npos)
      << none.status().message();

  // url_ names the store that SetUp made, so the missing password file is the only thing wrong
  // here.
  auto missing = PgMeta::Open(PgTarget{url_, dir_ + "/no-such-file"}, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("password file"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, PgMetaTest, ::testing::Values(Store::kPostgres), StoreName);

}  // namespace
}  // namespace vantrel::service::testing
