// The PostgreSQL backend of the metadata store, for drives that outgrow one
// machine: several service processes (instances) may open one database and
// write at once.
//
// Transactions. A read transaction is REPEATABLE READ, READ ONLY: one
// snapshot for the whole transaction, and a read-only transaction at that
// level never fails to serialise. A write transaction runs at READ COMMITTED
// and first takes a transaction-scoped advisory lock, so that writers that
// could touch the same rows never overlap:
//   - Write() takes the store lock exclusively: the only writer of the
//     whole store (administration, collection, import);
//   - WriteDrive(d) takes the store lock shared and the lock of drive d
//     exclusively: the only writer of that drive, beside writers of other
//     drives.
// The locks are taken before anything is read, in that order (store, then
// drive), so every statement of a writer sees what every earlier writer
// committed, no writer can deadlock with another, and no serialisation
// failure can happen that would need a retry. What per-drive writers share
// across drives is a sequence (mount numbers), which needs no lock. The locks
// end with the transaction, also when its connection or process dies.
//
// Durability: every connection runs with synchronous_commit=on, so Commit()
// returns once the server has flushed the commit record.
//
// Connections: a pool of readers and a pool of writers, each connection with
// its statements prepared once. A connection the server dropped is opened
// again when a transaction begins on it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/meta.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::service {

class PgConn;

// Where a PostgreSQL store is and how to log in to it.
struct PgTarget {
  // "postgresql://HOST[:PORT]/DB[?...]" (libpq's URI form). It may not carry
  // a password: that comes from passwordFile, or from libpq's own PGPASSWORD
  // or PGPASSFILE (~/.pgpass).
  std::string url;
  std::string passwordFile;  // the first line is the password; "" for none
};

// libpq's connection parameters for a target (keywords and values, the URL as
// "dbname", the password among them when a file gives it: never logged).
// Fails when the URL carries a password.
struct PgParams {
  std::vector<std::string> keys, vals;
};
Result<PgParams> PgParamsOf(const PgTarget& target);

// Whether a --meta value names PostgreSQL rather than SQLite.
bool IsPostgresUrl(const std::string& url);

class PgMeta : public Meta {
 public:
  // Connects and, with create, makes the schema when the database has none.
  // Without create, fails when the database holds no service's schema.
  static Result<std::unique_ptr<PgMeta>> Open(const PgTarget& target, bool create,
                                              int readers = 8, int writers = 8);
  ~PgMeta() override;

  Result<std::unique_ptr<Txn>> Read() override;
  Result<std::unique_ptr<Txn>> Write() override;
  Result<std::unique_ptr<Txn>> WriteDrive(int64_t drive) override;

 private:
  PgMeta() = default;
  Result<std::unique_ptr<Txn>> Begin(bool write, int64_t drive);
  void GiveBack(PgConn* c, bool writer);
  friend class PgTxn;

  std::vector<std::string> keys_, vals_;  // connection parameters, the password among them

  std::mutex poolMu_;  // leaf: guards freeReaders_ and freeWriters_
  std::condition_variable connFree_;
  std::vector<std::unique_ptr<PgConn>> conns_;
  std::vector<PgConn*> freeReaders_ GUARDED_BY(poolMu_);
  std::vector<PgConn*> freeWriters_ GUARDED_BY(poolMu_);
};

}  // namespace vantrel::service
