// A throw-away PostgreSQL cluster for the service's tests: made with initdb
// in a temporary directory on first use, listening on a Unix socket in that
// directory only (no TCP port), and stopped and removed when the process
// exits. Where the tests run as root, the cluster runs as "nobody", since
// PostgreSQL refuses to run as root.
//
// Where PostgreSQL 15 is not installed, Shared() fails with a message that
// says how to install it; PG_TEST_SKIP_OR_FAIL skips the test with that
// message, or fails it when VANTREL_REQUIRE_POSTGRES=1 (scripts/test sets it,
// so that CI never passes with these tests skipped).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::service::testing {

class PgCluster {
 public:
  // The process's cluster, started on the first call. Thread-safe. It syncs
  // nothing to the disk: it is thrown away with the process.
  static Result<PgCluster*> Shared();
  // A cluster of the caller's, stopped when destroyed; durable: it syncs its
  // commits as a real server does (for benchmarks beside SQLite's synced WAL).
  static Result<std::unique_ptr<PgCluster>> Start(bool durable);
  ~PgCluster();

  // A new empty database of the cluster; its connection URL
  // ("postgresql:///NAME?host=DIR").
  Result<std::string> NewDatabase();

  // The directory of the socket, for URLs of the tests' own.
  const std::string& socketDir() const { return dir_; }

 private:
  PgCluster() = default;
  Status Begin(bool durable);
  void Stop();

  std::string dir_;  // the cluster's data lives in dir_/db; its socket in dir_
  int owner_ = 0;    // the process that started it: only it stops it
  std::mutex mu_;    // leaf: guards made_
  int made_ GUARDED_BY(mu_) = 0;
};

// Whether a missing PostgreSQL fails the test rather than skipping it.
inline bool PostgresRequired() {
  const char* v = std::getenv("VANTREL_REQUIRE_POSTGRES");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace vantrel::service::testing

// Gives `url` a new database of the shared cluster, or skips the test (fails
// it under VANTREL_REQUIRE_POSTGRES=1) when PostgreSQL is not there.
#define PG_TEST_DATABASE(url)                                                        \
  do {                                                                               \
    auto pg_ = ::vantrel::service::testing::PgCluster::Shared();                     \
    if (pg_.ok()) {                                                                  \
      auto db_ = (*pg_)->NewDatabase();                                              \
      ASSERT_TRUE(db_.ok()) << db_.status().message();                               \
      url = *db_;                                                                    \
    } else if (::vantrel::service::testing::PostgresRequired()) {                    \
      FAIL() << pg_.status().message();                                              \
    } else {                                                                         \
      GTEST_SKIP() << pg_.status().message();                                        \
    }                                                                                \
  } while (0)
