// The service's metadata store: drives, tokens, mount numbers, items, directory
// entries, block maps, the change log and the batches already applied.
//
// The call handlers see only this interface, so that the backend for drives
// that outgrow one machine (PostgreSQL, pg_meta.h) takes the place of the
// SQLite one (sqlite_meta.h) without touching them. A Txn is one transaction. A read transaction sees one
// consistent snapshot. A write transaction makes everything durable in
// Commit() before it returns, and has the store to itself as far as its
// calls need:
//   - Write(): no other write transaction of the store runs while it is open,
//     in this process or another one on the same store;
//   - WriteDrive(d): no other write transaction that may touch drive d runs
//     while it is open (Write()s and WriteDrive(d)s); writers of other drives
//     may. It may touch only drive d's rows (its drive row, items, entries,
//     blocks, change log, and the mount numbers, keys and batches of d), and
//     draw new mount numbers and read anything.
// What each transaction reads was committed before it began, so a writer's
// read-modify-write is never undone by another writer, and the caller never
// sees a serialisation failure it must retry. A Txn that is destroyed without
// Commit() rolls back.
//
// Numbers that the protocol defines as unsigned 64-bit (inode numbers,
// versions, nonces) are kept bit for bit; the store never does arithmetic on
// them beyond equality and order of inode numbers and sequence numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "volume/proto/records.h"
#include "volume/util/status.h"

namespace vantrel::service {

inline constexpr uint64_t kRootIno = 1;

struct DriveRow {
  int64_t id = 0;
  std::string name;
  uint64_t quota = 0;      // bytes, 0 for none
  uint64_t fileQuota = 0;  // items, 0 for none
  uint64_t bytes = 0;      // sum of the block lengths of every file
  uint64_t files = 0;      // items other than the root
  uint64_t nextIno = 0;    // first inode number not yet granted by Alloc
  std::string epoch;       // names this drive's change log; a new epoch means resync
  uint64_t seq = 0;        // the change log's last sequence number
  uint64_t logFloor = 0;   // positions below this are no longer answerable
};

struct ClientRow {
  uint32_t num = 0;
  int64_t drive = 0;
  std::string label;
  uint64_t lastBatch = 0;  // highest batch applied under this number
};

struct ItemRow {
  uint64_t ino = 0;
  proto::Attr attr;
  uint64_t ver = 0;
  std::string target;    // a symbolic link's target
  uint64_t changed = 0;  // directories: change-log sequence of the last change of the listing
};

struct EntryRow {
  std::string name;
  ItemRow item;
  std::vector<proto::Block> blocks;  // regular files only, by index
};

struct TokenRow {
  int64_t id = 0;
  int64_t drive = 0;
  std::string driveName;
  int64_t created = 0;  // ns since the epoch
  std::string hash;     // SHA-256 of the token (FindToken only)
  std::string epoch;    // the drive's epoch (FindToken only)
  int64_t revoked = 0;  // ns since the epoch when it was revoked; 0 while it is valid
};

// An object that a block map named and that none names now.
struct ReplacedRow {
  std::string key;
  int64_t at = 0;  // ns since the epoch when the last block map that named it let it go
};

struct AppliedBatch {
  uint64_t nonce = 0;
  std::string reply;  // the encoded CommitResp that was sent
};

class Txn {
 public:
  virtual ~Txn() = default;

  // Makes the transaction's changes durable (write transactions) and ends it.
  virtual Status Commit() = 0;

  // A nested scope that can be undone alone: one operation of a batch that is
  // refused leaves nothing behind while the rest of the batch goes on.
  virtual Status Savepoint() = 0;
  virtual Status Release() = 0;
  virtual Status RollbackToSavepoint() = 0;

  // Drives.
  virtual Result<std::optional<DriveRow>> GetDrive(int64_t id) = 0;
  virtual Result<std::optional<DriveRow>> GetDriveByName(const std::string& name) = 0;
  virtual Result<std::vector<DriveRow>> ListDrives() = 0;
  // Makes a drive with its root directory; returns its id.
  virtual Result<int64_t> CreateDrive(const std::string& name, uint64_t quota,
                                      uint64_t fileQuota, const std::string& epoch,
                                      const proto::Attr& rootAttr) = 0;
  // Stores bytes, files, nextIno, seq and logFloor of the drive.
  virtual Status PutDriveCounters(const DriveRow& d) = 0;
  virtual Status SetQuota(int64_t drive, uint64_t quota, uint64_t fileQuota) = 0;

  // Tokens, by the SHA-256 of the token text.
  virtual Result<int64_t> AddToken(int64_t drive, const std::string& hash, int64_t now) = 0;
  // Tokens are never deleted: a revoked one keeps its row and number (no
  // later token gets that number) with the time it was revoked. FindToken
  // finds valid tokens only; ListTokens lists revoked ones too.
  virtual Result<std::optional<TokenRow>> FindToken(const std::string& hash) = 0;
  virtual Result<std::vector<TokenRow>> ListTokens(int64_t drive) = 0;
  // Revokes a valid token now; false when there is no valid token of that id.
  virtual Result<bool> RevokeToken(int64_t id) = 0;

  // Mount numbers. Numbers are never reused, across all drives.
  virtual Result<uint32_t> NewClient(int64_t drive, const std::string& label) = 0;
  virtual Result<std::optional<ClientRow>> GetClient(uint32_t num) = 0;
  virtual Status SetClientLabel(uint32_t num, const std::string& label) = 0;
  virtual Status SetLastBatch(uint32_t num, uint64_t batch) = 0;
  // The SHA-256 of the key given out with a number ("" when none was).
  virtual Status SetClientKey(uint32_t num, const std::string& hash) = 0;
  virtual Result<std::string> GetClientKey(uint32_t num) = 0;

  // Items and entries.
  virtual Result<std::optional<ItemRow>> GetItem(int64_t drive, uint64_t ino) = 0;
  virtual Status PutItem(int64_t drive, const ItemRow& item) = 0;  // insert or replace
  virtual Status DeleteItem(int64_t drive, uint64_t ino) = 0;     // with its block map
  virtual Result<std::optional<uint64_t>> Lookup(int64_t drive, uint64_t dir,
                                                 const std::string& name) = 0;
  virtual Status PutEntry(int64_t drive, uint64_t dir, const std::string& name,
                          uint64_t ino) = 0;
  virtual Status DeleteEntry(int64_t drive, uint64_t dir, const std::string& name) = 0;
  // The directory holding ino (items have one name), or nothing for the root.
  virtual Result<std::optional<uint64_t>> ParentOf(int64_t drive, uint64_t ino) = 0;
  virtual Result<bool> HasEntries(int64_t drive, uint64_t dir) = 0;
  // The listing of a directory, with each regular file's block map.
  virtual Result<std::vector<EntryRow>> List(int64_t drive, uint64_t dir) = 0;

  // Block maps, sorted by index.
  virtual Result<std::vector<proto::Block>> GetBlocks(int64_t drive, uint64_t ino) = 0;
  virtual Status SetBlocks(int64_t drive, uint64_t ino,
                           const std::vector<proto::Block>& blocks) = 0;
  // Whether any block map of the drive names the object key.
  virtual Result<bool> KeyInUse(int64_t drive, const std::string& key) = 0;

  // Replaced objects: a commit that takes the last name of an object away
  // notes it with the time (again later if it is named and let go again);
  // the collector lists those let go at or before `before`, oldest first, at
  // most limit, looks at the note of one it is about to remove, and forgets
  // each one it removed or found named again.
  virtual Status NoteReplaced(int64_t drive, const std::string& key, int64_t at) = 0;
  virtual Result<std::vector<ReplacedRow>> ListReplaced(int64_t drive, int64_t before,
                                                        size_t limit) = 0;
  virtual Status ForgetReplaced(int64_t drive, const std::string& key) = 0;
  // When the object was let go, or nothing when it has no note.
  virtual Result<std::optional<int64_t>> ReplacedAt(int64_t drive, const std::string& key) = 0;

  // The change log: which directories changed at which sequence number.
  virtual Status AddChange(int64_t drive, uint64_t seq, uint64_t dir) = 0;
  // Distinct directories changed after seq, at most limit of them.
  virtual Result<std::vector<uint64_t>> ChangedSince(int64_t drive, uint64_t seq,
                                                     size_t limit) = 0;
  virtual Status TrimChanges(int64_t drive, uint64_t below) = 0;

  // Batches applied, for answering a repeated batch with the same reply.
  virtual Result<std::optional<AppliedBatch>> GetBatch(uint32_t client, uint64_t batch) = 0;
  virtual Status PutBatch(uint32_t client, uint64_t batch, const AppliedBatch& b,
                          int64_t now) = 0;
  // Keeps only the newest `keep` batches of the client.
  virtual Status TrimBatches(uint32_t client, size_t keep) = 0;
};

class Meta {
 public:
  virtual ~Meta() = default;
  // A read transaction on one snapshot. Many may run at once.
  virtual Result<std::unique_ptr<Txn>> Read() = 0;
  // The write transaction of the whole store; waits while another write
  // transaction is open.
  virtual Result<std::unique_ptr<Txn>> Write() = 0;
  // A write transaction of one drive; waits while a Write() or a WriteDrive of
  // the same drive is open. A store with one writer gives a Write().
  virtual Result<std::unique_ptr<Txn>> WriteDrive(int64_t /*drive*/) { return Write(); }
};

}  // namespace vantrel::service
