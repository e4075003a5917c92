// The rules of Commit: one batch of a mount's changes applied inside one write
// transaction of the metadata store, operation by operation, in order.
//
// Each operation either takes effect whole or is refused with a reason a person
// can read; a refused operation leaves nothing behind (it runs inside a
// savepoint), and the operations after it still run. Two answers apply nothing
// at all, because the mount sends the same batch again after them:
//   - Again: objects the batch names are not stored (when the mount allows
//     storing again);
//   - Stale: a change whose Base is not the item's version, made without base
//     information; the mount resends with HasBase or Strict.
// The full list of rules is in doc/service.md.
#pragma once

#include <cstdint>

#include "service/meta.h"
#include "service/objects.h"
#include "volume/proto/records.h"
#include "volume/util/status.h"

namespace vantrel::service {

struct CommitOutcome {
  proto::CommitResp resp;
  // The transaction holds the batch: commit it before answering.
  bool changed = false;
  // Nothing is to be kept (Stale or Again answers, repeats): roll back.
  bool rollback = false;
  // The change-log sequence number of the batch's changes, 0 when no
  // directory changed; pollers are woken for it once the transaction is
  // committed.
  uint64_t seq = 0;
};

// Applies req, sent by mount number client of drive, inside txn (a write
// transaction). A failure of the whole batch comes back as a Status whose code
// is the HTTP status to answer: 400 for a batch that is malformed, 409 when the
// batch shows that another mount uses the same mount number. Store failures
// come back with code 0 (answered 500).
Result<CommitOutcome> ApplyCommit(Txn& txn, const ObjectStore& objects, int64_t drive,
                                  uint32_t client, const proto::CommitReq& req, int64_t now);

// A name that may stand in a directory: 1 to 255 bytes, no "/" and no NUL, and
// neither "." nor "..".
bool ValidName(const std::string& name);

// The answer's usage record from a drive row.
proto::Usage UsageOf(const DriveRow& d);

// How many applied batches are kept per mount number for answering repeats.
inline constexpr size_t kKeptBatches = 16;
// How many change-log sequence numbers are kept for Poll.
inline constexpr uint64_t kKeptChanges = 100000;
// Largest block, and a sane bound on a block index.
inline constexpr int32_t kBlockSize = 16 << 20;

}  // namespace vantrel::service
