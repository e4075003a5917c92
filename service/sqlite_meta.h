// The SQLite backend of the metadata store: one database file "meta.db" in the
// service's data directory, in WAL mode with synchronous=FULL, so that the
// commit of a write transaction has reached the disk (the WAL is synced at
// every commit) before Commit() returns. Foreign keys are on.
//
// One connection writes (guarded by writeMu_, held for the whole write
// transaction); a small pool of connections reads, each read transaction on its
// own snapshot, so that Watch, Poll and Blocks never wait for a Commit.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/meta.h"
#include "volume/util/thread_annotations.h"

struct sqlite3;

namespace vantrel::service {

class SqliteConn;

class SqliteMeta : public Meta {
 public:
  // Opens (creating when create is set) the database at path and brings its
  // schema up to date.
  static Result<std::unique_ptr<SqliteMeta>> Open(const std::string& path, bool create,
                                                  int readers = 8);
  ~SqliteMeta() override;

  Result<std::unique_ptr<Txn>> Read() override;
  Result<std::unique_ptr<Txn>> Write() override;

 private:
  SqliteMeta() = default;
  void GiveBack(SqliteConn* c);
  friend class SqliteTxn;

  std::string path_;
  std::unique_ptr<SqliteConn> writer_;
  std::mutex writeMu_;  // held by the open write transaction; taken before poolMu_

  std::mutex poolMu_;  // leaf: guards free_
  std::condition_variable readerFree_;
  std::vector<std::unique_ptr<SqliteConn>> readers_;
  std::vector<SqliteConn*> free_ GUARDED_BY(poolMu_);
};

}  // namespace vantrel::service
