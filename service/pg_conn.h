// A PostgreSQL connection with its prepared statements, and a statement
// runner, shared by the PostgreSQL forms of the service's store (pg_meta.cc),
// change feed and mount table (pg_shared.cc). Internal to the service.
//
// Not thread-safe: a connection is used by one thread at a time (its owner
// keeps it in a pool or behind a mutex).
#pragma once

#include <endian.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/pg_meta.h"
#include "volume/util/status.h"

namespace vantrel::service {

// Type numbers of the parameters, as PostgreSQL's catalogue has them.
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kText = 25;
inline constexpr Oid kInt8Array = 1016;

// One connection with its prepared statements.
class PgConn {
 public:
  ~PgConn() {
    if (c_) PQfinish(c_);
  }

  static Result<std::unique_ptr<PgConn>> Open(const std::vector<std::string>& keys,
                                              const std::vector<std::string>& vals) {
    auto c = std::unique_ptr<PgConn>(new PgConn);
    c->keys_ = keys;
    c->vals_ = vals;
    RETURN_IF_ERROR(c->Connect());
    return c;
  }

  // Opens the connection again when the server dropped it.
  Status Ensure() {
    if (PQstatus(c_) == CONNECTION_OK) return {};
    return Connect();
  }

  // A statement without parameters (transaction control).
  Status Exec(const char* sql) {
    PGresult* r = PQexec(c_, sql);
    Status st = Check(r, "exec");
    PQclear(r);
    return st;
  }

  // The name of sql's prepared statement, preparing it on first use (sql is a
  // string that lives as long as the process: statements are cached by address).
  Result<const std::string*> Prepared(const char* sql, const std::vector<Oid>& types) {
    auto it = names_.find(sql);
    if (it != names_.end()) return &it->second;
    std::string name = "s" + std::to_string(names_.size());
    PGresult* r = PQprepare(c_, name.c_str(), sql, static_cast<int>(types.size()), types.data());
    Status st = Check(r, "prepare");
    PQclear(r);
    RETURN_IF_ERROR(st);
    return &(names_[sql] = name);
  }

  Status Check(PGresult* r, const char* what) const {
    ExecStatusType s = PQresultStatus(r);
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return {};
    std::string msg = r ? PQresultErrorMessage(r) : PQerrorMessage(c_);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Status::Error(std::string("metadata: ") + what + ": " + msg);
  }

  PGconn* raw() { return c_; }

 private:
  PgConn() = default;

  Status Connect() {
    if (c_) PQfinish(c_);
    names_.clear();  // prepared statements live in the server's session
    std::vector<const char*> k, v;
    for (size_t i = 0; i < keys_.size(); ++i) {
      k.push_back(keys_[i].c_str());
      v.push_back(vals_[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    c_ = PQconnectdbParams(k.data(), v.data(), 1);
    if (PQstatus(c_) != CONNECTION_OK) {
      std::string msg = c_ ? PQerrorMessage(c_) : "out of memory";
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      return Status::Error("metadata: cannot connect to PostgreSQL: " + msg);
    }
    return {};
  }

  PGconn* c_ = nullptr;
  std::vector<std::string> keys_, vals_;  // the password among them: never logged
  std::map<const char*, std::string> names_;
};

// Binds, runs and reads one statement. Parameters go in binary form (bigint
// and bytea), results come back in binary form.
class Q {
 public:
  // A statement with its parameters, kept to be run again (PgTxn's undo).
  struct Rec {
    const char* sql;
    std::vector<std::string> vals;
    std::vector<Oid> types;
    std::vector<int> fmts;
  };

  // With log, a statement that changes rows (any but SELECT) is appended to
  // it once it succeeded.
  Q(PgConn* c, const char* sql, std::vector<Rec>* log = nullptr) : c_(c), sql_(sql), log_(log) {}
  explicit Q(PgConn* c, Rec r)
      : c_(c), sql_(r.sql), vals_(std::move(r.vals)), types_(std::move(r.types)),
        fmts_(std::move(r.fmts)) {}
  ~Q() {
    if (r_) PQclear(r_);
  }
  Q(const Q&) = delete;
  Q& operator=(const Q&) = delete;

  Q& Int(int64_t v) {
    uint64_t be = htobe64(static_cast<uint64_t>(v));
    vals_.emplace_back(reinterpret_cast<const char*>(&be), 8);
    types_.push_back(kInt8);
    fmts_.push_back(1);
    return *this;
  }
  Q& Blob(const std::string& s) {
    vals_.push_back(s);
    types_.push_back(kBytea);
    fmts_.push_back(1);
    return *this;
  }
  // A bigint[] in PostgreSQL's text form ("{1,2,3}"), of numbers, never of input.
  Q& Ints(const std::vector<int64_t>& v) {
    std::string s = "{";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    vals_.push_back(s + "}");
    types_.push_back(kInt8Array);
    fmts_.push_back(0);
    return *this;
  }
  Q& Text(const std::string& s) {
    vals_.push_back(s);
    types_.push_back(kText);
    fmts_.push_back(0);
    return *this;
  }

  Status Run() {
    ASSIGN_OR_RETURN(const std::string* name, c_->Prepared(sql_, types_));
    std::vector<const char*> p;
    std::vector<int> lens;
    for (const auto& v : vals_) {
      p.push_back(v.data());
      lens.push_back(static_cast<int>(v.size()));
    }
    r_ = PQexecPrepared(c_->raw(), name->c_str(), static_cast<int>(p.size()), p.data(),
                        lens.data(), fmts_.data(), 1);
    Status st = c_->Check(r_, "query");
    if (st.ok() && log_ && std::strncmp(sql_, "SELECT", 6) != 0)
      log_->push_back(Rec{sql_, vals_, types_, fmts_});
    return st;
  }

  int Rows() const { return PQntuples(r_); }
  int64_t Affected() const { return std::atoll(PQcmdTuples(r_)); }
  int64_t Col(int row, int col) const {
    const char* p = PQgetvalue(r_, row, col);
    switch (PQgetlength(r_, row, col)) {
      case 8: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return static_cast<int64_t>(be64toh(v));
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<int32_t>(be32toh(v));
      }
      case 1:
        return static_cast<unsigned char>(*p);
      default:
        return 0;
    }
  }
  std::string Str(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }

 private:
  PgConn* c_;
  const char* sql_;
  std::vector<Rec>* log_ = nullptr;
  std::vector<std::string> vals_;
  std::vector<Oid> types_;
  std::vector<int> fmts_;
  PGresult* r_ = nullptr;
};


}  // namespace vantrel::service
