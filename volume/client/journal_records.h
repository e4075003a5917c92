// The records of the journal, the on-disk copy of the pending queue.
//
// Each journal record is one JRec value written as a stream of its own in the
// record stream encoding (type definitions repeated in every record). The
// member names below are the field names in the stream and must not change;
// fields that are zero are not sent, so each kind carries only its own fields.
// doc/journal.md describes the file around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "volume/proto/record.h"
#include "volume/proto/records.h"

namespace vantrel::client {

// One block of a queued operation: an inline block carries its bytes in Data;
// a keyed block (stored as an object of its own) carries Key and Sum.
struct JBlock {
  uint32_t Idx = 0;     // block index (offset / 16 MiB)
  std::string Key;      // object key of a keyed block, empty for an inline one
  int32_t N = 0;        // the block's length in bytes
  proto::Bytes Data;    // the bytes of an inline block
  uint32_t Sum = 0;     // CRC-32C of a keyed block's bytes
  VANTREL_RECORD(JBlock, VFIELD(Idx), VFIELD(Key), VFIELD(N), VFIELD(Data), VFIELD(Sum))
};

// A queued operation as the journal keeps it.
struct JOp {
  proto::Op Op;                      // as it will be sent, with Blocks left empty
  std::vector<JBlock> Blks;          // its content blocks, at most one per index
  std::vector<proto::Object> Objs;   // the block objects it names
  bool Void = false;                 // cancelled: keeps its place, sends nothing
  VANTREL_RECORD(JOp, VFIELD(Op), VFIELD(Blks), VFIELD(Objs), VFIELD(Void))
};

// Record kinds (JRec::Kind) and the fields each one uses.
enum JKind : uint8_t {
  kJHeader = 1,    // Client, Drive, Vers, Flushed, Blks, Batch: first record of a file
  kJOp = 2,        // Seq, Op: an operation entered the queue or changed
  kJStored = 3,    // Key: a keyed block is in the object store
  kJReserve = 4,   // Blks: block keys up to Blks may be made
  kJCut = 5,       // Batch, Nonce, N: a batch is about to be sent
  kJFlushed = 6,   // Flushed, Batch: a batch was answered
};

struct JRec {
  uint8_t Kind = 0;
  uint32_t Client = 0;   // mount number
  int64_t Drive = 0;     // the drive's identity (ID of the Hello answer)
  uint32_t Vers = 0;     // the mount's version counter
  uint64_t Flushed = 0;  // sequence number acknowledged by the service
  uint64_t Seq = 0;      // sequence number of an operation
  std::optional<JOp> Op; // the operation of an operation record
  std::string Key;       // object key of a stored block
  uint64_t Blks = 0;     // reserved block-key count
  uint64_t Batch = 0;    // batch number
  uint64_t Nonce = 0;    // batch nonce
  int64_t N = 0;         // queue entries in a batch
  VANTREL_RECORD(JRec, VFIELD(Kind), VFIELD(Client), VFIELD(Drive), VFIELD(Vers),
                 VFIELD(Flushed), VFIELD(Seq), VFIELD(Op), VFIELD(Key), VFIELD(Blks),
                 VFIELD(Batch), VFIELD(Nonce), VFIELD(N))
};

// Makers of the records of each kind, so callers cannot mix up their fields.
inline JRec HeaderRecord(uint32_t client, int64_t drive, uint32_t vers, uint64_t flushed,
                         uint64_t blks, uint64_t batch) {
  JRec r;
  r.Kind = kJHeader;
  r.Client = client;
  r.Drive = drive;
  r.Vers = vers;
  r.Flushed = flushed;
  r.Blks = blks;
  r.Batch = batch;
  return r;
}
inline JRec OpRecord(uint64_t seq, JOp op) {
  JRec r;
  r.Kind = kJOp;
  r.Seq = seq;
  r.Op = std::move(op);
  return r;
}
inline JRec StoredRecord(std::string key) {
  JRec r;
  r.Kind = kJStored;
  r.Key = std::move(key);
  return r;
}
inline JRec ReserveRecord(uint64_t blks) {
  JRec r;
  r.Kind = kJReserve;
  r.Blks = blks;
  return r;
}
inline JRec CutRecord(uint64_t batch, uint64_t nonce, int64_t n) {
  JRec r;
  r.Kind = kJCut;
  r.Batch = batch;
  r.Nonce = nonce;
  r.N = n;
  return r;
}
inline JRec FlushedRecord(uint64_t flushed, uint64_t batch) {
  JRec r;
  r.Kind = kJFlushed;
  r.Flushed = flushed;
  r.Batch = batch;
  return r;
}

}  // namespace vantrel::client
