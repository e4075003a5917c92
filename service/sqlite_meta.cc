/*
 * Keeps drives, tokens, mounts, file trees, block maps and the change log in SQLite tables, and
 * gives access to them through transactions. SqliteMeta hands a SqliteTxn either the one writer
 * connection, together with the write lock, or a reader from the pool; the transaction gives it
 * back when destroyed. The methods of SqliteTxn run their SQL through a Q, which borrows a
 * prepared statement cached in the SqliteConn, binds values in order and steps through the rows. A
 * write lasts only if Commit succeeds; otherwise the destructor rolls it back.
 */
#include "service/sqlite_meta.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

#include "volume/util/clock.h"

namespace vantrel::service {
namespace {

// Unsigned protocol numbers are stored bit for bit in SQLite's signed integers.
int64_t I(uint64_t v) { return static_cast<int64_t>(v); }
// The inverse of I: 2^64-1 is stored as -1 and read back as 2^64-1. SQL comparisons and ORDER BY
// see the signed value, so the order of numbers holds below 2^63.
uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }

// Run in order at every open, so each statement must do no harm when repeated. IF NOT EXISTS
// leaves an existing table as it is: a column added here reaches older stores only through
// Migrate. The entries' foreign keys have no cascade, so an item must exist before an entry names
// it, and its entries must go before it does; its blocks go with it. AUTOINCREMENT keeps a mount
// number from being given twice, even after its row is deleted. The last statement marks a new
// store as version 1, which Migrate then raises.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS drives("
    " id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " quota INTEGER NOT NULL DEFAULT 0, file_quota INTEGER NOT NULL DEFAULT 0,"
    " bytes INTEGER NOT NULL DEFAULT 0, files INTEGER NOT NULL DEFAULT 0,"
    " next_ino INTEGER NOT NULL, epoch TEXT NOT NULL,"
    " seq INTEGER NOT NULL DEFAULT 0, log_floor INTEGER NOT NULL DEFAULT 0,"
    " created INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tokens("
    " id INTEGER PRIMARY KEY, drive INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE,"
    " hash BLOB NOT NULL UNIQUE, created INTEGER NOT NULL,"
    " revoked INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS clients("
    " num INTEGER PRIMARY KEY AUTOINCREMENT,"
    " drive INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE,"
    " label BLOB NOT NULL, created INTEGER NOT NULL, last_batch INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS items("
    " drive INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE, ino INTEGER NOT NULL,"
    " mode INTEGER NOT NULL, uid INTEGER NOT NULL, gid INTEGER NOT NULL, rdev INTEGER NOT NULL,"
    " nlink INTEGER NOT NULL, size INTEGER NOT NULL,"
    " atime INTEGER NOT NULL, mtime INTEGER NOT NULL, ctime INTEGER NOT NULL,"
    " ver INTEGER NOT NULL, target BLOB NOT NULL, changed INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(drive, ino)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS entries("
    " drive INTEGER NOT NULL, dir INTEGER NOT NULL, name BLOB NOT NULL, ino INTEGER NOT NULL,"
    " PRIMARY KEY(drive, dir, name),"
    " FOREIGN KEY(drive, dir) REFERENCES items(drive, ino),"
    " FOREIGN KEY(drive, ino) REFERENCES items(drive, ino)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS entries_ino ON entries(drive, ino)",
    "CREATE TABLE IF NOT EXISTS blocks("
    " drive INTEGER NOT NULL, ino INTEGER NOT NULL, idx INTEGER NOT NULL,"
    " key BLOB NOT NULL, off INTEGER NOT NULL, len INTEGER NOT NULL,"
    " PRIMARY KEY(drive, ino, idx),"
    " FOREIGN KEY(drive, ino) REFERENCES items(drive, ino) ON DELETE CASCADE) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS blocks_key ON blocks(drive, key)",
    "CREATE TABLE IF NOT EXISTS changes("
    " drive INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE,"
    " seq INTEGER NOT NULL, dir INTEGER NOT NULL,"
    " PRIMARY KEY(drive, seq, dir)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS batches("
    " client INTEGER NOT NULL REFERENCES clients(num) ON DELETE CASCADE,"
    " batch INTEGER NOT NULL, nonce INTEGER NOT NULL, reply BLOB NOT NULL, at INTEGER NOT NULL,"
    " PRIMARY KEY(client, batch)) WITHOUT ROWID",
    // The SHA-256 of the key last given out with each mount number.
    "CREATE TABLE IF NOT EXISTS client_keys("
    " num INTEGER PRIMARY KEY REFERENCES clients(num) ON DELETE CASCADE,"
    " hash BLOB NOT NULL)",
    // Objects that a block map named and that none names now, with the time
    // the last name went: the collector removes them once no mount can
    // still read them.
    "CREATE TABLE IF NOT EXISTS replaced("
    " drive INTEGER NOT NULL REFERENCES drives(id) ON DELETE CASCADE,"
    " key BLOB NOT NULL, at INTEGER NOT NULL,"
    " PRIMARY KEY(drive, key)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS replaced_at ON replaced(drive, at)",
    "INSERT OR IGNORE INTO meta(key, value) VALUES('schema', '1')",
};

// The schema version this code writes. Version 2 keeps revoked tokens (with
// the time of their revocation) instead of deleting them, so that their
// numbers are never given again and token list can show them.
constexpr const char* kSchemaVersion = "2";

}  // namespace

// One connection with its prepared statements.
class SqliteConn {
 public:
  ~SqliteConn() {
    // Statements are finalized first: sqlite3_close_v2 would otherwise keep the connection alive
    // until its last statement is gone.
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    if (db_) sqlite3_close_v2(db_);
  }

  static Result<std::unique_ptr<SqliteConn>> Open(const std::string& path, bool create) {
    auto c = std::unique_ptr<SqliteConn>(new SqliteConn);
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
    // once. The write lock and the reader pool see to this by giving a connection to one
    // transaction at a time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr) != SQLITE_OK) {
      // SQLite usually gives a handle even when opening fails, and the handle holds the message;
      // it is null only when there was no memory for it. The destructor of c closes it.
      std::string msg = c->db_ ? sqlite3_errmsg(c->db_) : "out of memory";
      return Status::Error("open " + path + ": " + msg);
    }
    // Waits up to 30 seconds for a lock held by another connection, such as that of another
    // process, before failing with SQLITE_BUSY.
    sqlite3_busy_timeout(c->db_, 30000);
    // WAL: readers see a snapshot while one writer appends. synchronous=FULL
    // syncs the WAL at every commit, so an acknowledged Commit survives a
    // crash of the machine, not only of the process (NORMAL would sync only
    // at checkpoints and could lose the last commits on power loss).
    for (const char* p : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                          "PRAGMA foreign_keys=ON"}) {
      // synchronous and foreign_keys belong to the connection and not to the file, so readers and
      // writer alike must set them. They are set here, before any BEGIN, because SQLite ignores a
      // change of foreign_keys inside a transaction.
      RETURN_IF_ERROR(c->Exec(p));
    }
    return c;
  }

  Status Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The text is copied before sqlite3_free releases SQLite's buffer; freeing null does
      // nothing.
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return Status::Error(std::string("metadata: ") + msg);
    }
    return {};
  }

  // The prepared statement of sql (a string literal: cached by address).
  sqlite3_stmt* Prepare(const char* sql) {
    // A hit hands out the same statement again, reset and with its old values cleared. Two live Qs
    // with the same SQL on one connection would therefore disturb each other, so one must end
    // before the next begins.
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    // PERSISTENT tells SQLite that the statement will be kept for long. A failure is not cached,
    // so the next call tries again; Q::Row reports the null.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      return nullptr;
    stmts_[sql] = st;
    return st;
  }

  // sqlite3_errmsg tells of the latest call on this connection, so this must be called right after
  // the one that failed.
  Status Err(const char* what) const {
    return Status::Error(std::string("metadata: ") + what + ": " + sqlite3_errmsg(db_));
  }

  sqlite3* db() { return db_; }

 private:
  SqliteConn() = default;
  sqlite3* db_ = nullptr;
  // Keyed by pointer, not by text: the SQL must stay at its address, unchanged, as long as the
  // connection lives. Were a temporary string used, a later one at the same address could get the
  // wrong statement.
  std::map<const char*, sqlite3_stmt*> stmts_;
};

namespace {

// Binds and steps one statement.
class Q {
 public:
  Q(SqliteConn* c, const char* sql) : c_(c), st_(c->Prepare(sql)) {}
  ~Q() {
    // Ends the statement even when the caller stopped at its first row. A SELECT left in the
    // middle would stay active and could hold its snapshot beyond the end of the transaction.
    if (st_) sqlite3_reset(st_);
  }
  bool ok() const { return st_ != nullptr; }

  // The binders count parameters from 1 through n_, so calls must be chained in the order of the
  // question marks in the SQL.
  Q& Int(int64_t v) {
    sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  Q& Blob(const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so s may be a temporary. An empty string is
    // bound as an empty blob, not as NULL, and so satisfies the NOT NULL columns.
    sqlite3_bind_blob(st_, ++n_, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Q& Text(const std::string& s) {
    sqlite3_bind_text(st_, ++n_, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }

  // Steps once: true with a row, false when done; errors in *st.
  bool Row(Status* st) {
    // A failed prepare surfaces here, so callers can construct and bind without a check of their
    // own.
    if (!st_) {
      *st = c_->Err("prepare");
      return false;
    }
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    // *st is written only on error, so it must start out as success. False alone does not tell the
    // end of the rows from a failure: callers look at *st after the last Row.
    if (rc != SQLITE_DONE) *st = c_->Err("step");
    return false;
  }
  // Steps to the end and drops any rows; meant for statements that change data.
  Status Run() {
    Status st;
    while (Row(&st)) {
    }
    return st;
  }

  int64_t Col(int i) const { return sqlite3_column_int64(st_, i); }
  std::string Str(int i) const {
    const void* p = sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    // SQLite returns a null pointer for an empty blob as well as for NULL; both become an empty
    // string. Zero bytes inside the value are kept, as the length comes from SQLite.
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
  }

 private:
  SqliteConn* c_;
  sqlite3_stmt* st_;
  int n_ = 0;
};

// Reads by position, so the columns here and in kDriveCols must change together.
DriveRow ReadDrive(const Q& q) {
  DriveRow d;
  d.id = q.Col(0);
  d.name = q.Str(1);
  d.quota = U(q.Col(2));
  d.fileQuota = U(q.Col(3));
  d.bytes = U(q.Col(4));
  d.files = U(q.Col(5));
  d.nextIno = U(q.Col(6));
  d.epoch = q.Str(7);
  d.seq = U(q.Col(8));
  d.logFloor = U(q.Col(9));
  return d;
}
constexpr const char* kDriveCols =
    "id, name, quota, file_quota, bytes, files, next_ino, epoch, seq, log_floor";

// Item columns from position `at`.
ItemRow ReadItem(const Q& q, int at) {
  // GetItem selects the item alone and passes 0; List puts the entry's name first and passes 1, so
  // that changed, at + 12, is column 13 there. Both SELECTs must keep this order of 13 columns.
  ItemRow r;
  r.ino = U(q.Col(at));
  r.attr.Mode = static_cast<uint32_t>(q.Col(at + 1));
  r.attr.Uid = static_cast<uint32_t>(q.Col(at + 2));
  r.attr.Gid = static_cast<uint32_t>(q.Col(at + 3));
  r.attr.Rdev = static_cast<uint32_t>(q.Col(at + 4));
  r.attr.Nlink = static_cast<uint32_t>(q.Col(at + 5));
  r.attr.Size = U(q.Col(at + 6));
  r.attr.Atime = q.Col(at + 7);
  r.attr.Mtime = q.Col(at + 8);
  r.attr.Ctime = q.Col(at + 9);
  r.ver = U(q.Col(at + 10));
  r.target = q.Str(at + 11);
  r.changed = U(q.Col(at + 12));
  return r;
}

// Brings a store made by an older version up to this one, inside the
// transaction that made the schema.
Status Migrate(SqliteConn* c) {
  // Version 1 deleted revoked tokens: their rows get the revoked column, all
  // of them valid (the revoked ones are gone already).
  bool hasRevoked = false;
  {
    // A store just created has the column from the schema, so only an older tokens table lacks it.
    // The block ends this query before ALTER TABLE changes the table it looked at.
    Q q(c, "SELECT 1 FROM pragma_table_info('tokens') WHERE name='revoked'");
    Status st;
    hasRevoked = q.Row(&st);
    RETURN_IF_ERROR(st);
  }
  if (!hasRevoked)
    RETURN_IF_ERROR(c->Exec("ALTER TABLE tokens ADD COLUMN revoked INTEGER NOT NULL DEFAULT 0"));
  // Repeating this on a store already at this version changes nothing.
  Q q(c, "UPDATE meta SET value=? WHERE key='schema'");
  q.Text(kSchemaVersion);
  return q.Run();
}

}  // namespace

// One transaction on one borrowed connection. Whether writeLock_ owns its mutex is what tells a
// write transaction from a read: it decides how Begin starts and whether the destructor returns
// the connection to the pool. It must not outlive the SqliteMeta, which owns the connection.
class SqliteTxn : public Txn {
 public:
  SqliteTxn(SqliteMeta* meta, SqliteConn* c, std::unique_lock<std::mutex> writeLock)
      : meta_(meta), c_(c), writeLock_(std::move(writeLock)) {}
  ~SqliteTxn() override {
    // The rollback comes before the connection is given up: a reader goes back to the pool only
    // afterwards, and writeLock_ is released after this body, when the members are destroyed. The
    // next user thus never finds a transaction still open.
    if (open_) (void)c_->Exec("ROLLBACK");
    if (!writeLock_.owns_lock()) meta_->GiveBack(c_);
  }

  Status Begin() {
    // IMMEDIATE takes SQLite's write lock at once, so a writer waits here and not at its first
    // change, where a snapshot gone stale would fail it. A plain BEGIN takes no snapshot until the
    // first read.
    RETURN_IF_ERROR(c_->Exec(writeLock_.owns_lock() ? "BEGIN IMMEDIATE" : "BEGIN"));
    open_ = true;
    return {};
  }

  Status Commit() override {
    Status st = c_->Exec("COMMIT");
    // After a failed COMMIT open_ stays set, so that the destructor still rolls back.
    if (st.ok()) open_ = false;
    return st;
  }
  // Marks a point to which a part of the transaction can be undone without losing what came
  // before. Each Savepoint is to be ended by either Release or RollbackToSavepoint.
  Status Savepoint() override { return c_->Exec("SAVEPOINT op"); }
  Status Release() override { return c_->Exec("RELEASE op"); }
  Status RollbackToSavepoint() override {
    // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; RELEASE then
    // removes it, so that the name can be used afresh.
    RETURN_IF_ERROR(c_->Exec("ROLLBACK TO op"));
    return c_->Exec("RELEASE op");
  }

  Result<std::optional<DriveRow>> GetDrive(int64_t id) override {
    // Static, so that the text keeps one address for the whole run, as the statement cache
    // requires; the same holds for the other queries built from kDriveCols.
    static const std::string sql = std::string("SELECT ") + kDriveCols + " FROM drives WHERE id=?";
    Q q(c_, sql.c_str());
    q.Int(id);
    Status st;
    if (q.Row(&st)) return std::optional<DriveRow>(ReadDrive(q));
    if (!st.ok()) return st;
    return std::optional<DriveRow>();
  }
  Result<std::optional<DriveRow>> GetDriveByName(const std::string& name) override {
    static const std::string sql =
        std::string("SELECT ") + kDriveCols + " FROM drives WHERE name=?";
    Q q(c_, sql.c_str());
    q.Text(name);
    Status st;
    if (q.Row(&st)) return std::optional<DriveRow>(ReadDrive(q));
    if (!st.ok()) return st;
    return std::optional<DriveRow>();
  }
  Result<std::vector<DriveRow>> ListDrives() override {
    static const std::string sql = std::string("SELECT ") + kDriveCols + " FROM drives ORDER BY id";
    Q q(c_, sql.c_str());
    std::vector<DriveRow> out;
    Status st;
    while (q.Row(&st)) out.push_back(ReadDrive(q));
    if (!st.ok()) return st;
    return out;
  }
  Result<int64_t> CreateDrive(const std::string& name, uint64_t quota, uint64_t fileQuota,
                              const std::string& epoch, const proto::Attr& rootAttr) override {
    Q q(c_,
        "INSERT INTO drives(name, quota, file_quota, next_ino, epoch, created)"
        " VALUES(?, ?, ?, 1024, ?, strftime('%s','now'))");
    q.Text(name).Int(I(quota)).Int(I(fileQuota)).Text(epoch);
    RETURN_IF_ERROR(q.Run());
    // Read right after the insert, since it is the connection's last row id and a later insert
    // could change it.
    int64_t id = sqlite3_last_insert_rowid(c_->db());
    ItemRow root;
    root.ino = kRootIno;
    root.attr = rootAttr;
    // The root comes after the drive's row, which its foreign key needs. If it fails, the drive's
    // row is still in the transaction, and the caller must not commit it.
    RETURN_IF_ERROR(PutItem(id, root));
    return id;
  }
  // Writes only the counters and log positions; name, quotas and epoch in d are ignored. An id
  // without a row changes nothing and still returns success, as in SetQuota.
  Status PutDriveCounters(const DriveRow& d) override {
    Q q(c_,
        "UPDATE drives SET bytes=?, files=?, next_ino=?, seq=?, log_floor=? WHERE id=?");
    q.Int(I(d.bytes)).Int(I(d.files)).Int(I(d.nextIno)).Int(I(d.seq)).Int(I(d.logFloor)).Int(d.id);
    return q.Run();
  }
  Status SetQuota(int64_t drive, uint64_t quota, uint64_t fileQuota) override {
    Q q(c_, "UPDATE drives SET quota=?, file_quota=? WHERE id=?");
    q.Int(I(quota)).Int(I(fileQuota)).Int(drive);
    return q.Run();
  }

  Result<int64_t> AddToken(int64_t drive, const std::string& hash, int64_t now) override {
    Q q(c_, "INSERT INTO tokens(drive, hash, created) VALUES(?, ?, ?)");
    q.Int(drive).Blob(hash).Int(now);
    RETURN_IF_ERROR(q.Run());
    return static_cast<int64_t>(sqlite3_last_insert_rowid(c_->db()));
  }
  // Joins the drive so that one lookup yields its name and epoch too. Revoked tokens are filtered
  // out, hence the fixed 0 in the row's last field.
  Result<std::optional<TokenRow>> FindToken(const std::string& hash) override {
    Q q(c_,
        "SELECT t.id, t.drive, d.name, t.created, t.hash, d.epoch FROM tokens t"
        " JOIN drives d ON d.id = t.drive WHERE t.hash=? AND t.revoked=0");
    q.Blob(hash);
    Status st;
    if (q.Row(&st)) {
      TokenRow t{q.Col(0), q.Col(1), q.Str(2), q.Col(3), q.Str(4), q.Str(5), 0};
      return std::optional<TokenRow>(t);
    }
    if (!st.ok()) return st;
    return std::optional<TokenRow>();
  }
  // Lists revoked tokens as well, with the time of revocation in the last field, or 0 for a valid
  // one. Hash and epoch are left empty.
  Result<std::vector<TokenRow>> ListTokens(int64_t drive) override {
    Q q(c_,
        "SELECT t.id, t.drive, d.name, t.created, t.revoked FROM tokens t"
        " JOIN drives d ON d.id = t.drive WHERE t.drive=? ORDER BY t.id");
    q.Int(drive);
    std::vector<TokenRow> out;
    Status st;
    while (q.Row(&st))
      out.push_back(TokenRow{q.Col(0), q.Col(1), q.Str(2), q.Col(3), "", "", q.Col(4)});
    if (!st.ok()) return st;
    return out;
  }
  Result<bool> RevokeToken(int64_t id) override {
    // The row stays, so that its number is never given again (ids are
    // max + 1) and the list shows when it was revoked. Its hash is dropped
    // for a text no token hashes to, so that no lookup finds it, not even
    // that of an older version of the service, which knows no revoked column.
    Q q(c_, "UPDATE tokens SET revoked=?, hash=? WHERE id=? AND revoked=0");
    // The id in the text, as in "revoked 7", keeps the hash column unique when several tokens are
    // revoked.
    q.Int(NowNs()).Blob("revoked " + std::to_string(id)).Int(id);
    RETURN_IF_ERROR(q.Run());
    // False for an unknown id and for a token revoked before; the condition revoked=0 keeps the
    // time of the first revocation.
    return sqlite3_changes(c_->db()) > 0;
  }

  Result<uint32_t> NewClient(int64_t drive, const std::string& label) override {
    Q q(c_, "INSERT INTO clients(drive, label, created) VALUES(?, ?, strftime('%s','now'))");
    q.Int(drive).Blob(label);
    RETURN_IF_ERROR(q.Run());
    int64_t num = sqlite3_last_insert_rowid(c_->db());
    // Mount numbers are 32 bits wide for callers, while SQLite counts in 64: 4294967295 is the
    // last one accepted. The row inserted above goes only if the caller lets the transaction roll
    // back.
    if (num <= 0 || num > 0xffffffffLL) return Status::Error("mount numbers are used up");
    return static_cast<uint32_t>(num);
  }
  Result<std::optional<ClientRow>> GetClient(uint32_t num) override {
    Q q(c_, "SELECT num, drive, label, last_batch FROM clients WHERE num=?");
    q.Int(num);
    Status st;
    if (q.Row(&st)) {
      ClientRow r{static_cast<uint32_t>(q.Col(0)), q.Col(1), q.Str(2), U(q.Col(3))};
      return std::optional<ClientRow>(r);
    }
    if (!st.ok()) return st;
    return std::optional<ClientRow>();
  }
  Status SetClientLabel(uint32_t num, const std::string& label) override {
    Q q(c_, "UPDATE clients SET label=? WHERE num=?");
    q.Blob(label).Int(num);
    return q.Run();
  }
  Status SetClientKey(uint32_t num, const std::string& hash) override {
    // A mount has one row here, so a new key's hash takes the place of the old one. The mount must
    // exist already, by the foreign key.
    Q q(c_, "INSERT OR REPLACE INTO client_keys(num, hash) VALUES(?, ?)");
    q.Int(num).Blob(hash);
    return q.Run();
  }
  // A mount without a stored key gives an empty string, not an error.
  Result<std::string> GetClientKey(uint32_t num) override {
    Q q(c_, "SELECT hash FROM client_keys WHERE num=?");
    q.Int(num);
    Status st;
    if (q.Row(&st)) return q.Str(0);
    if (!st.ok()) return st;
    return std::string();
  }
  Status SetLastBatch(uint32_t num, uint64_t batch) override {
    Q q(c_, "UPDATE clients SET last_batch=? WHERE num=?");
    q.Int(I(batch)).Int(num);
    return q.Run();
  }

  Result<std::optional<ItemRow>> GetItem(int64_t drive, uint64_t ino) override {
    Q q(c_,
        "SELECT ino, mode, uid, gid, rdev, nlink, size, atime, mtime, ctime, ver, target, changed"
        " FROM items WHERE drive=? AND ino=?");
    q.Int(drive).Int(I(ino));
    Status st;
    if (q.Row(&st)) return std::optional<ItemRow>(ReadItem(q, 0));
    if (!st.ok()) return st;
    return std::optional<ItemRow>();
  }
  Status PutItem(int64_t drive, const ItemRow& r) override {
    // An upsert and not INSERT OR REPLACE: REPLACE deletes the old row first, which would cascade
    // to the file's blocks and break the entries that refer to the item.
    Q q(c_,
        "INSERT INTO items(drive, ino, mode, uid, gid, rdev, nlink, size, atime, mtime, ctime,"
        " ver, target, changed) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
        " ON CONFLICT(drive, ino) DO UPDATE SET mode=excluded.mode, uid=excluded.uid,"
        " gid=excluded.gid, rdev=excluded.rdev, nlink=excluded.nlink, size=excluded.size,"
        " atime=excluded.atime, mtime=excluded.mtime, ctime=excluded.ctime, ver=excluded.ver,"
        " target=excluded.target, changed=excluded.changed");
    q.Int(drive).Int(I(r.ino)).Int(r.attr.Mode).Int(r.attr.Uid).Int(r.attr.Gid);
    q.Int(r.attr.Rdev).Int(r.attr.Nlink).Int(I(r.attr.Size)).Int(r.attr.Atime);
    q.Int(r.attr.Mtime).Int(r.attr.Ctime).Int(I(r.ver)).Blob(r.target).Int(I(r.changed));
    return q.Run();
  }
  // The item's blocks go with it by cascade. While an entry still names the item, or it is a
  // directory with entries, the foreign keys make this fail.
  Status DeleteItem(int64_t drive, uint64_t ino) override {
    Q q(c_, "DELETE FROM items WHERE drive=? AND ino=?");
    q.Int(drive).Int(I(ino));
    return q.Run();
  }
  Result<std::optional<uint64_t>> Lookup(int64_t drive, uint64_t dir,
                                         const std::string& name) override {
    Q q(c_, "SELECT ino FROM entries WHERE drive=? AND dir=? AND name=?");
    q.Int(drive).Int(I(dir)).Blob(name);
    Status st;
    if (q.Row(&st)) return std::optional<uint64_t>(U(q.Col(0)));
    if (!st.ok()) return st;
    return std::optional<uint64_t>();
  }
  // An existing name is pointed at the new inode. Link counts and the item that had the name
  // before are left to the caller.
  Status PutEntry(int64_t drive, uint64_t dir, const std::string& name, uint64_t ino) override {
    Q q(c_, "INSERT OR REPLACE INTO entries(drive, dir, name, ino) VALUES(?,?,?,?)");
    q.Int(drive).Int(I(dir)).Blob(name).Int(I(ino));
    return q.Run();
  }
  Status DeleteEntry(int64_t drive, uint64_t dir, const std::string& name) override {
    Q q(c_, "DELETE FROM entries WHERE drive=? AND dir=? AND name=?");
    q.Int(drive).Int(I(dir)).Blob(name);
    return q.Run();
  }
  // With several hard links this gives the directory of one of them, in no set order; an inode
  // without an entry gives an empty optional.
  Result<std::optional<uint64_t>> ParentOf(int64_t drive, uint64_t ino) override {
    Q q(c_, "SELECT dir FROM entries WHERE drive=? AND ino=? LIMIT 1");
    q.Int(drive).Int(I(ino));
    Status st;
    if (q.Row(&st)) return std::optional<uint64_t>(U(q.Col(0)));
    if (!st.ok()) return st;
    return std::optional<uint64_t>();
  }
  Result<bool> HasEntries(int64_t drive, uint64_t dir) override {
    Q q(c_, "SELECT 1 FROM entries WHERE drive=? AND dir=? LIMIT 1");
    q.Int(drive).Int(I(dir));
    Status st;
    bool any = q.Row(&st);
    if (!st.ok()) return st;
    return any;
  }
  Result<std::vector<EntryRow>> List(int64_t drive, uint64_t dir) override {
    std::vector<EntryRow> out;
    std::map<uint64_t, size_t> files;  // inode of a regular file -> its place in out
    {
      Q q(c_,
          "SELECT e.name, i.ino, i.mode, i.uid, i.gid, i.rdev, i.nlink, i.size, i.atime, i.mtime,"
          " i.ctime, i.ver, i.target, i.changed FROM entries e"
          " JOIN items i ON i.drive = e.drive AND i.ino = e.ino"
          " WHERE e.drive=? AND e.dir=? ORDER BY e.name");
      q.Int(drive).Int(I(dir));
      Status st;
      while (q.Row(&st)) {
        EntryRow e;
        e.name = q.Str(0);
        e.item = ReadItem(q, 1);
        // The mask keeps the file type bits of the mode: 0100644 gives 0100000, a regular file,
        // while a directory's 040755 gives 040000 and is not entered in the map.
        if ((e.item.attr.Mode & 0170000) == 0100000) files[e.item.ino] = out.size();
        out.push_back(std::move(e));
      }
      if (!st.ok()) return st;
    }
    // A directory without regular files needs no second query.
    if (files.empty()) return out;
    Q q(c_,
        "SELECT b.ino, b.idx, b.key, b.off, b.len FROM entries e"
        " JOIN blocks b ON b.drive = e.drive AND b.ino = e.ino"
        " WHERE e.drive=? AND e.dir=? ORDER BY b.ino, b.idx");
    q.Int(drive).Int(I(dir));
    Status st;
    while (q.Row(&st)) {
      auto it = files.find(U(q.Col(0)));
      if (it == files.end()) continue;
      out[it->second].blocks.push_back(proto::Block{static_cast<uint32_t>(q.Col(1)), q.Str(2),
                                                    q.Col(3), static_cast<int32_t>(q.Col(4))});
    }
    if (!st.ok()) return st;
    return out;
  }

  Result<std::vector<proto::Block>> GetBlocks(int64_t drive, uint64_t ino) override {
    Q q(c_, "SELECT idx, key, off, len FROM blocks WHERE drive=? AND ino=? ORDER BY idx");
    q.Int(drive).Int(I(ino));
    std::vector<proto::Block> out;
    Status st;
    while (q.Row(&st))
      out.push_back(proto::Block{static_cast<uint32_t>(q.Col(0)), q.Str(1), q.Col(2),
                                 static_cast<int32_t>(q.Col(3))});
    if (!st.ok()) return st;
    return out;
  }
  // Replaces the whole block map, so an empty list leaves the file without blocks. It does not
  // note the keys that lose their last name: that takes KeyInUse and NoteReplaced.
  Status SetBlocks(int64_t drive, uint64_t ino, const std::vector<proto::Block>& blocks) override {
    {
      Q q(c_, "DELETE FROM blocks WHERE drive=? AND ino=?");
      q.Int(drive).Int(I(ino));
      RETURN_IF_ERROR(q.Run());
    }
    for (const auto& b : blocks) {
      // Should an index occur twice in blocks, the later one stays.
      Q q(c_, "INSERT OR REPLACE INTO blocks(drive, ino, idx, key, off, len) VALUES(?,?,?,?,?,?)");
      q.Int(drive).Int(I(ino)).Int(b.Idx).Blob(b.Key).Int(b.Off).Int(b.Len);
      RETURN_IF_ERROR(q.Run());
    }
    return {};
  }
  // Looks at this drive only, through the index blocks_key, and stops at the first block found.
  Result<bool> KeyInUse(int64_t drive, const std::string& key) override {
    Q q(c_, "SELECT 1 FROM blocks WHERE drive=? AND key=? LIMIT 1");
    q.Int(drive).Blob(key);
    Status st;
    bool any = q.Row(&st);
    if (!st.ok()) return st;
    return any;
  }

  Status NoteReplaced(int64_t drive, const std::string& key, int64_t at) override {
    // Noting a key again renews its time, so its wait starts anew.
    Q q(c_, "INSERT OR REPLACE INTO replaced(drive, key, at) VALUES(?,?,?)");
    q.Int(drive).Blob(key).Int(at);
    return q.Run();
  }
  Result<std::vector<ReplacedRow>> ListReplaced(int64_t drive, int64_t before,
                                                size_t limit) override {
    Q q(c_, "SELECT key, at FROM replaced WHERE drive=? AND at<=? ORDER BY at LIMIT ?");
    // Clamped because SQLite takes a negative LIMIT as no limit, and a size_t above INT64_MAX
    // would turn negative in the cast. The oldest come first, so a short list holds those that
    // have waited longest.
    q.Int(drive).Int(before).Int(static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
    std::vector<ReplacedRow> out;
    Status st;
    while (q.Row(&st)) out.push_back(ReplacedRow{q.Str(0), q.Col(1)});
    if (!st.ok()) return st;
    return out;
  }
  Result<std::optional<int64_t>> ReplacedAt(int64_t drive, const std::string& key) override {
    Q q(c_, "SELECT at FROM replaced WHERE drive=? AND key=?");
    q.Int(drive).Blob(key);
    Status st;
    if (q.Row(&st)) return std::optional<int64_t>(q.Col(0));
    if (!st.ok()) return st;
    return std::optional<int64_t>();
  }
  Status ForgetReplaced(int64_t drive, const std::string& key) override {
    Q q(c_, "DELETE FROM replaced WHERE drive=? AND key=?");
    q.Int(drive).Blob(key);
    return q.Run();
  }

  Status AddChange(int64_t drive, uint64_t seq, uint64_t dir) override {
    // A directory may change more than once under the same seq; one row for it is enough.
    Q q(c_, "INSERT OR IGNORE INTO changes(drive, seq, dir) VALUES(?,?,?)");
    q.Int(drive).Int(I(seq)).Int(I(dir));
    return q.Run();
  }
  Result<std::vector<uint64_t>> ChangedSince(int64_t drive, uint64_t seq, size_t limit) override {
    // The comparison is strict: with changes at 5, 6 and 7, seq 5 yields the directories of 6 and
    // 7, each once. There is no order, so a result as long as limit may be incomplete without
    // telling what is left out.
    Q q(c_, "SELECT DISTINCT dir FROM changes WHERE drive=? AND seq>? LIMIT ?");
    q.Int(drive).Int(I(seq)).Int(static_cast<int64_t>(limit));
    std::vector<uint64_t> out;
    Status st;
    while (q.Row(&st)) out.push_back(U(q.Col(0)));
    if (!st.ok()) return st;
    return out;
  }
  Status TrimChanges(int64_t drive, uint64_t below) override {
    // Keeps the change at below itself: with below 6, 5 goes and 6 stays.
    Q q(c_, "DELETE FROM changes WHERE drive=? AND seq<?");
    q.Int(drive).Int(I(below));
    return q.Run();
  }

  // Returns the nonce with the stored reply, so that the caller can tell a repeat of the same
  // batch from another one under the same number.
  Result<std::optional<AppliedBatch>> GetBatch(uint32_t client, uint64_t batch) override {
    Q q(c_, "SELECT nonce, reply FROM batches WHERE client=? AND batch=?");
    q.Int(client).Int(I(batch));
    Status st;
    if (q.Row(&st)) return std::optional<AppliedBatch>(AppliedBatch{U(q.Col(0)), q.Str(1)});
    if (!st.ok()) return st;
    return std::optional<AppliedBatch>();
  }
  Status PutBatch(uint32_t client, uint64_t batch, const AppliedBatch& b, int64_t now) override {
    Q q(c_, "INSERT OR REPLACE INTO batches(client, batch, nonce, reply, at) VALUES(?,?,?,?,?)");
    q.Int(client).Int(I(batch)).Int(I(b.nonce)).Blob(b.reply).Int(now);
    return q.Run();
  }
  Status TrimBatches(uint32_t client, size_t keep) override {
    // Keeps the highest numbers, not the latest times: with batches 4 to 9 and keep 3, 7, 8 and 9
    // stay. A keep of 0 makes the inner list empty and so deletes them all.
    Q q(c_,
        "DELETE FROM batches WHERE client=? AND batch NOT IN"
        " (SELECT batch FROM batches WHERE client=? ORDER BY batch DESC LIMIT ?)");
    q.Int(client).Int(client).Int(static_cast<int64_t>(keep));
    return q.Run();
  }

 private:
  SqliteMeta* meta_;
  SqliteConn* c_;
  std::unique_lock<std::mutex> writeLock_;  // owned by write transactions only
  bool open_ = false;
};

Result<std::unique_ptr<SqliteMeta>> SqliteMeta::Open(const std::string& path, bool create,
                                                     int readers) {
  auto m = std::unique_ptr<SqliteMeta>(new SqliteMeta);
  m->path_ = path;
  ASSIGN_OR_RETURN(m->writer_, SqliteConn::Open(path, create));
  // The schema and the migration share one transaction, so a failure or crash halfway leaves the
  // store as it was, and two processes opening it take turns.
  RETURN_IF_ERROR(m->writer_->Exec("BEGIN IMMEDIATE"));
  Status st;
  for (const char* sql : kSchema) {
    st = m->writer_->Exec(sql);
    if (!st.ok()) break;
  }
  if (st.ok()) st = Migrate(m->writer_.get());
  if (!st.ok()) {
    (void)m->writer_->Exec("ROLLBACK");
    return st;
  }
  RETURN_IF_ERROR(m->writer_->Exec("COMMIT"));
  for (int i = 0; i < readers; ++i) {
    // Readers open only after the commit, when the file and its tables exist, hence no create
    // flag. At least one is needed, for Read would wait forever on an empty pool. free_ points
    // into readers_, which keeps ownership.
    ASSIGN_OR_RETURN(auto c, SqliteConn::Open(path, false));
    m->free_.push_back(c.get());
    m->readers_.push_back(std::move(c));
  }
  return m;
}

// Defined here because the header only declares SqliteConn, and destroying the unique_ptrs needs
// the full class.
SqliteMeta::~SqliteMeta() = default;

Result<std::unique_ptr<Txn>> SqliteMeta::Read() {
  SqliteConn* c;
  {
    std::unique_lock lk(poolMu_);
    // Blocks while all the readers are out. The predicate is checked again after each wakeup, as
    // another thread may have taken the connection first.
    readerFree_.wait(lk, [&] { return !free_.empty(); });
    c = free_.back();
    free_.pop_back();
  }
  // The empty lock marks this as a read transaction. If Begin fails, destroying t puts the
  // connection back into the pool.
  auto t = std::make_unique<SqliteTxn>(this, c, std::unique_lock<std::mutex>());
  RETURN_IF_ERROR(t->Begin());
  return std::unique_ptr<Txn>(std::move(t));
}

Result<std::unique_ptr<Txn>> SqliteMeta::Write() {
  // Held until the transaction is destroyed, not just until its Commit. A thread must therefore
  // let go of one write transaction before it asks for the next, or it would wait for itself.
  std::unique_lock lk(writeMu_);
  auto t = std::make_unique<SqliteTxn>(this, writer_.get(), std::move(lk));
  RETURN_IF_ERROR(t->Begin());
  return std::unique_ptr<Txn>(std::move(t));
}

void SqliteMeta::GiveBack(SqliteConn* c) {
  {
    std::lock_guard lk(poolMu_);
    free_.push_back(c);
  }
  // Notified after the unlock, so that the woken thread need not wait for the mutex; one
  // connection came back, so one waiter is enough.
  readerFree_.notify_one();
}

}  // namespace vantrel::service
