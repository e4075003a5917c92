// The records of the service protocol: every call's request and reply and the
// shared records they carry. Field names are the names on the wire and must not
// change; add fields only at the end of a record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "volume/proto/record.h"

namespace vantrel::proto {

// The attributes of an item. Times are nanoseconds since the Unix epoch.
struct Attr {
  uint32_t Mode = 0;  // file type and permission bits, st_mode layout
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t Rdev = 0;
  uint32_t Nlink = 0;
  uint64_t Size = 0;  // for a symbolic link, the length of its target
  int64_t Atime = 0;
  int64_t Mtime = 0;
  int64_t Ctime = 0;
  VANTREL_RECORD(Attr, VFIELD(Mode), VFIELD(Uid), VFIELD(Gid), VFIELD(Rdev), VFIELD(Nlink),
                 VFIELD(Size), VFIELD(Atime), VFIELD(Mtime), VFIELD(Ctime))
};

// One block of a file. In a Commit request an empty Key means the bytes are in
// the batch's segment, Off being their start in its data area.
struct Block {
  uint32_t Idx = 0;
  std::string Key;
  int64_t Off = 0;
  int32_t Len = 0;
  VANTREL_RECORD(Block, VFIELD(Idx), VFIELD(Key), VFIELD(Off), VFIELD(Len))
};

// An object a batch refers to.
struct Object {
  std::string Key;
  int64_t Size = 0;
  VANTREL_RECORD(Object, VFIELD(Key), VFIELD(Size))
};

// The drive's usage and limits, with every Poll and Commit reply.
struct Usage {
  uint64_t Bytes = 0;
  uint64_t Files = 0;
  uint64_t Quota = 0;      // byte limit, 0 for none
  uint64_t FileQuota = 0;  // item limit, 0 for none
  // Bytes the service can still store for the drive, whatever its quota says:
  // the free space of the disk its objects are on, less what it keeps free.
  // 0 when it cannot tell (objects in a store of their own, or a service
  // from before the field: a missing field reads 0). A service that can tell
  // but has nothing left says 1, so that a full disk never reads as unknown.
  uint64_t Free = 0;
  VANTREL_RECORD(Usage, VFIELD(Bytes), VFIELD(Files), VFIELD(Quota), VFIELD(FileQuota),
                 VFIELD(Free))
};

// A position in the service's change log. Opaque to the mount: it sends back
// the last one it received, or the all-zero record before the first.
struct Pos {
  std::string Epoch;
  uint64_t Seq = 0;
  int64_t At = 0;
  VANTREL_RECORD(Pos, VFIELD(Epoch), VFIELD(Seq), VFIELD(At))
};

// One name of a directory listing.
struct Entry {
  std::string Name;
  uint64_t Ino = 0;
  proto::Attr Attr;
  uint64_t Ver = 0;
  std::string Target;          // a symbolic link's target
  std::vector<Block> Blocks;   // a regular file's complete block map
  VANTREL_RECORD(Entry, VFIELD(Name), VFIELD(Ino), VFIELD(Attr), VFIELD(Ver), VFIELD(Target),
                 VFIELD(Blocks))
};

// A snapshot of one directory.
struct DirSnap {
  uint64_t Dir = 0;
  bool Gone = false;
  bool Unchanged = false;  // nothing changed since Have; the rest is unused
  uint64_t Changed = 0;    // the directory's change stamp, sent back as Have
  proto::Attr Attr;
  uint64_t Ver = 0;
  std::vector<Entry> Entries;  // the complete listing without "." and ".."
  VANTREL_RECORD(DirSnap, VFIELD(Dir), VFIELD(Gone), VFIELD(Unchanged), VFIELD(Changed),
                 VFIELD(Attr), VFIELD(Ver), VFIELD(Entries))
};

// Operation kinds.
enum OpKind : uint8_t {
  kOpCreate = 1,
  kOpRemove = 2,
  kOpRename = 3,
  kOpSetAttr = 4,
  kOpWrite = 5,
};

// One change made by a mount. Which fields a kind uses is documented in
// doc/protocol.md; versions are mount number * 2^32 + the mount's counter.
struct Op {
  uint8_t Kind = 0;
  uint64_t Dir = 0;
  uint64_t Dir2 = 0;
  uint64_t Ino = 0;
  std::string Name;
  std::string Name2;
  proto::Attr Attr;
  std::string Target;
  int64_t Time = 0;
  bool IsDir = false;
  uint64_t Replaced = 0;
  bool ReplacedDir = false;
  bool Trunc = false;
  uint32_t TruncFrom = 0;
  std::vector<Block> Blocks;
  uint64_t Base = 0;
  uint64_t New = 0;
  bool HasBase = false;
  std::vector<Block> BaseBlocks;  // sorted by Idx
  bool Strict = false;
  VANTREL_RECORD(Op, VFIELD(Kind), VFIELD(Dir), VFIELD(Dir2), VFIELD(Ino), VFIELD(Name),
                 VFIELD(Name2), VFIELD(Attr), VFIELD(Target), VFIELD(Time), VFIELD(IsDir),
                 VFIELD(Replaced), VFIELD(ReplacedDir), VFIELD(Trunc), VFIELD(TruncFrom),
                 VFIELD(Blocks), VFIELD(Base), VFIELD(New), VFIELD(HasBase), VFIELD(BaseBlocks),
                 VFIELD(Strict))
};

// The request of Alloc and Bye.
struct Empty {
  VANTREL_EMPTY_RECORD(Empty)
};

struct HelloReq {
  std::string Label;
  uint32_t Client = 0;  // the number the previous mount's journal was made under, or 0
  VANTREL_RECORD(HelloReq, VFIELD(Label), VFIELD(Client))
};

struct HelloResp {
  uint32_t Client = 0;  // the mount number given to this mount
  std::string Drive;
  int64_t ID = 0;       // the drive's identity; 0 means none
  // The key that proves this mount holds Client when a later Hello asks for
  // it again (secret; empty from a service that gives none).
  std::string Key;
  VANTREL_RECORD(HelloResp, VFIELD(Client), VFIELD(Drive), VFIELD(ID), VFIELD(Key))
};

struct WatchDir {
  uint64_t Dir = 0;
  uint64_t Have = 0;  // Changed stamp of the snapshot held, 0 for none
  VANTREL_RECORD(WatchDir, VFIELD(Dir), VFIELD(Have))
};

struct WatchReq {
  std::vector<WatchDir> Dirs;
  VANTREL_RECORD(WatchReq, VFIELD(Dirs))
};

struct WatchResp {
  std::vector<DirSnap> Dirs;  // one per requested directory, in request order
  VANTREL_RECORD(WatchResp, VFIELD(Dirs))
};

struct PollReq {
  proto::Pos Pos;
  VANTREL_RECORD(PollReq, VFIELD(Pos))
};

struct PollResp {
  std::vector<uint64_t> Changed;  // directories whose listing or attributes changed
  bool Resync = false;            // every directory is to be taken as changed
  proto::Pos Pos;
  proto::Usage Usage;
  VANTREL_RECORD(PollResp, VFIELD(Changed), VFIELD(Resync), VFIELD(Pos), VFIELD(Usage))
};

struct AllocResp {
  uint64_t Start = 0;  // the mount may use Start .. Start+N-1
  uint64_t N = 0;
  VANTREL_RECORD(AllocResp, VFIELD(Start), VFIELD(N))
};

struct CommitReq {
  uint64_t Batch = 0;
  uint64_t Nonce = 0;
  std::vector<Op> Ops;
  std::string Seg;
  int64_t SegSize = 0;
  std::vector<Object> Objects;  // every object the blocks name, once, in first-use order
  bool LastWins = false;        // always true
  bool Again = false;           // the mount can store objects again on request
  VANTREL_RECORD(CommitReq, VFIELD(Batch), VFIELD(Nonce), VFIELD(Ops), VFIELD(Seg),
                 VFIELD(SegSize), VFIELD(Objects), VFIELD(LastWins), VFIELD(Again))
};

struct Refusal {
  int32_t Op = 0;  // index into Ops
  std::string Why;
  VANTREL_RECORD(Refusal, VFIELD(Op), VFIELD(Why))
};

struct Merge {
  int32_t Op = 0;    // index of a create
  uint64_t Ino = 0;  // the inode the service keeps the item under
  VANTREL_RECORD(Merge, VFIELD(Op), VFIELD(Ino))
};

struct CommitResp {
  std::vector<Refusal> Refused;
  std::vector<proto::Merge> Merged;
  std::vector<int32_t> Stale;
  std::vector<std::string> Again;
  std::vector<int32_t> Over;
  proto::Usage Usage;
  VANTREL_RECORD(CommitResp, VFIELD(Refused), VFIELD(Merged), VFIELD(Stale), VFIELD(Again),
                 VFIELD(Over), VFIELD(Usage))
};

struct BlocksReq {
  uint64_t Ino = 0;
  VANTREL_RECORD(BlocksReq, VFIELD(Ino))
};

struct BlocksResp {
  uint64_t Ver = 0;
  std::vector<Block> Blocks;
  VANTREL_RECORD(BlocksResp, VFIELD(Ver), VFIELD(Blocks))
};

struct SignReq {
  std::vector<std::string> Put;
  std::vector<std::string> Get;
  VANTREL_RECORD(SignReq, VFIELD(Put), VFIELD(Get))
};

struct SignResp {
  bool Proxy = false;  // nothing is signed: objects go through the service's proxy
  std::vector<std::string> Put;
  std::vector<std::string> Get;
  int64_t Expires = 0;  // seconds (not nanoseconds) since the Unix epoch
  VANTREL_RECORD(SignResp, VFIELD(Proxy), VFIELD(Put), VFIELD(Get), VFIELD(Expires))
};

// Every record above; a new record is added here too.
using ServiceRecords =
    RecordList<Attr, Block, Object, Usage, Pos, Entry, DirSnap, Op, Empty, HelloReq, HelloResp,
               WatchDir, WatchReq, WatchResp, PollReq, PollResp, AllocResp, CommitReq, Refusal,
               Merge, CommitResp, BlocksReq, BlocksResp, SignReq, SignResp>;

// Method names of the calls ("/c/" + method).
inline constexpr const char* kHello = "Hello";
inline constexpr const char* kBye = "Bye";
inline constexpr const char* kWatch = "Watch";
inline constexpr const char* kPoll = "Poll";
inline constexpr const char* kAlloc = "Alloc";
inline constexpr const char* kCommit = "Commit";
inline constexpr const char* kBlocks = "Blocks";
inline constexpr const char* kSign = "Sign";

}  // namespace vantrel::proto
