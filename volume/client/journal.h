// The journal: the on-disk copy of the pending queue, so that a mount that ends
// without sending everything leaves its unsent changes to the next mount.
//
// "log/journal" below the cache directory is a sequence of records with no
// file header; each record is its payload length L (u32 little-endian, 1 to
// 64 MiB), the CRC-32C of the payload (u32 little-endian), then L bytes: one
// JRec as a stream of its own in the record stream encoding. The first record
// of every file is a header. doc/journal.md has the whole format.
//
// Durability. Records are appended without a sync; a record is durable only
// once one of these returns success, and then so is every record put before it:
//   begin    the rewrite: the new file is synced before it replaces the old one
//            by a rename, and the directory is synced after the rename;
//   sync     the write-back ticker, at most once a second;
//   cut      a batch is announced: durable before the batch is stored or sent;
//   reserve  block keys up to Blks may be made: durable before the first key.
// Nothing else ever syncs the file. A caller that must have other files (the
// staged blocks an operation record names) durable before a record reaches
// the disk makes them durable before it calls any of these four, or puts the
// record only after they are durable; no record is ever written to the disk
// ahead of the next of these calls by the journal itself (the page cache may
// write it earlier, so recovery still checks every staged block it uses).
//
// Failure. Any failed write, sync or rewrite marks the journal failed: the
// file is closed and moved aside ("log/journal.broken-<ns>"), a warning is
// logged at most once a minute, and no record is written until the next
// successful begin; the queue then lives in memory only. A failing sync is
// never reported as success: sync answers false, cut and reserve answer
// kUnrecorded or kHold, begin its error. A rewrite that fails never puts its
// partial file in place: "log/journal.new" is removed, no rename is made.
//
// Concurrency: every method takes the journal's mutex mu_, the last lock of
// the mount's lock order (the mount's mu may be held by the caller, never
// taken inside). File writes and syncs happen under mu_ only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "volume/client/journal_records.h"
#include "volume/util/disk.h"
#include "volume/util/log.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

// The longest payload a journal record may have: 64 MiB.
inline constexpr uint32_t kMaxJournalRecord = 64u << 20;
// Bytes of framing in front of every payload (length and CRC-32C).
inline constexpr uint32_t kJournalFrame = 8;
inline constexpr std::string_view kJournalFile = "log/journal";
inline constexpr std::string_view kJournalNewFile = "log/journal.new";

// The answer of cut and reserve.
enum class CutResult {
  kDurable,     // the record is on the disk, with everything before it
  kUnrecorded,  // nothing was recorded (journal off or broken) and no stale
                // journal is left on the disk: go on, in memory only
  kHold,        // a stale journal could be neither moved aside nor removed:
                // do not send until a later call answers otherwise
};
// Whether the commit sender may go on after a cut.
inline bool maySend(CutResult r) { return r != CutResult::kHold; }

class Journal {
 public:
  // cache is the mount's cache directory handle; null switches the journal
  // off (every method does nothing). name is that directory's path, for the
  // log lines only.
  Journal(std::shared_ptr<Dir> cache, std::string name);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Rewrites the journal: the header (its Kind forced to the header kind) and
  // then records, in "log/journal.new", synced, then renamed over
  // "log/journal" and the directory synced. On success the journal is healthy
  // again and the new file stays open for appending. On failure the journal
  // is failed, nothing partial is left in place, and the error is returned.
  // Blocks on disk I/O (two syncs).
  Status begin(JRec header, const std::vector<JRec>& records) EXCLUDES(mu_);

  // A hold on the journal: while it lives nothing is appended and no other
  // method runs. A caller that rewrites the journal from the queue takes it
  // under the mount's mu, releases mu and then begins under the hold, so the
  // rewrite's syncs are made without mu while no record put after the queue
  // was read can go into the file the rewrite replaces (it waits, and lands
  // in the new file).
  class Hold {
   public:
    explicit Hold(std::mutex& m) : lk_(m) {}

   private:
    friend class Journal;
    std::unique_lock<std::mutex> lk_;
  };
  Hold hold() EXCLUDES(mu_) { return Hold(mu_); }
  // begin, under a hold of this journal (the hold is mu_ taken, which the
  // analysis cannot see through).
  Status begin(Hold& held, JRec header, const std::vector<JRec>& records)
      VANTREL_TSA(no_thread_safety_analysis);

  // Appends records without making them durable. A failure fails the journal.
  void add(const JRec& rec) EXCLUDES(mu_);
  void addAll(const std::vector<JRec>& recs) EXCLUDES(mu_);
  // Appends the operation record of the queue entry with sequence number seq;
  // nothing for an entry at or below the acknowledged position the file
  // stands at (its header's Flushed, raised by flushed records), which the
  // file no longer describes. A flushed record below that position is not
  // written either.
  void op(uint64_t seq, JOp jop) EXCLUDES(mu_);

  // Makes everything written so far durable; true only when it did (false
  // when off, broken, or the sync failed, which fails the journal).
  bool sync() EXCLUDES(mu_);
  // Appends a cut record (a batch about to be sent) and makes it durable.
  CutResult cut(uint64_t batch, uint64_t nonce, int64_t n) EXCLUDES(mu_);
  // Appends a reservation record (keys up to blks may be made) and makes it
  // durable.
  CutResult reserve(uint64_t blks) EXCLUDES(mu_);

  // Bytes written since the last rewrite began.
  int64_t length() const EXCLUDES(mu_);
  // A write or sync failed since the last rewrite began (false when off).
  // Does not wait for a write or sync under way.
  bool broken() const;
  // "log/journal" no longer describes the queue and is still on the disk.
  bool stale() const EXCLUDES(mu_);
  bool off() const { return dir_ == nullptr; }
  // Moves a stale "log/journal" out of the way (renamed aside, or removed).
  void aside() EXCLUDES(mu_);

 private:
  void put(const JRec& rec) REQUIRES(mu_);
  // An appended record about an entry the file no longer describes.
  bool behind(const JRec& rec) const REQUIRES(mu_);
  CutResult durableRecord(const JRec& rec) REQUIRES(mu_);
  void fail(const Status& err) REQUIRES(mu_);
  void asideLocked() REQUIRES(mu_);
  void closeFile() REQUIRES(mu_);

  const std::shared_ptr<Dir> dir_;  // immutable; null when off
  const std::string name_;

  // Guards every field below and every write to the file. Last in the lock
  // order: taken under the mount's mu, never the other way round.
  mutable std::mutex mu_;
  std::unique_ptr<File> f_ GUARDED_BY(mu_);  // open for appending, or none
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool failed_ GUARDED_BY(mu_) = false;
  // What broken() answers, read without mu_, which a write or sync holds for
  // as long as the disk takes (every close asks): set when the journal
  // fails, cleared only once a rewrite is in place, not while one runs.
  std::atomic<bool> brokenNow_{false};
  bool stale_ GUARDED_BY(mu_) = false;
  Status lastErr_ GUARDED_BY(mu_);
  RateLimit warned_{std::chrono::seconds(60)};
  std::string buf_ GUARDED_BY(mu_);  // the record being framed, reused
  // The acknowledged position the file stands at (its header's, raised by
  // flushed records): operation records at or below it, and flushed records
  // below it, are not appended.
  uint64_t floor_ GUARDED_BY(mu_) = 0;
};

// What a journal left: the state to continue from and the unsent operations.
struct Recovered {
  uint32_t client = 0;   // mount number the journal was written under
  int64_t drive = 0;     // drive identity
  uint32_t vers = 0;     // version counter to continue from
  uint64_t blks = 0;     // block-key count to continue from
  uint64_t batch = 0;    // last batch number
  uint64_t flushed = 0;  // sequence number acknowledged
  std::vector<JOp> ops;  // operations flushed+1, flushed+2, ... in order
  std::set<std::string> stored;  // keys of blocks recorded as stored
  bool redo = false;     // the last batch was announced and not answered
  uint64_t nonce = 0;    // that batch's nonce
  int64_t n = 0;         // that batch's entries, at most ops.size()

  // "c<client>-b<batch>-<flushed>": names a set-aside journal.
  std::string tag() const;
};

// Where and why reading stopped.
struct JournalStop {
  uint64_t offset = 0;   // start of the record that ended the reading, or the
                         // file's size when it ended cleanly
  uint64_t records = 0;  // records read and used before that point
  std::string why;       // empty when the file ended after a whole record

  bool clean() const { return why.empty(); }
  // "the journal ends after 12 records (3456 bytes)" or
  // "reading stopped at byte 3456, after 12 records: <why>".
  std::string text() const;
};

struct JournalRead {
  std::optional<Recovered> rec;  // none when there is no usable journal
  JournalStop stop;
};

// Reads the records of a journal file one by one through a 1 MiB buffer.
// Reading stops at the end of the file, at a length of 0 or above 64 MiB, at
// a record cut short, at a CRC mismatch or at a payload that does not decode;
// stop() then says where and why. A declared length is trusted only after it
// has been checked against the bytes the file holds, so no allocation is
// sized by the file's content beyond the file's own size.
class JournalReader {
 public:
  explicit JournalReader(File& f);
  // The next record; false at the end or at damage (see stop()).
  bool next(JRec* rec);
  uint64_t offset() const { return recOff_; }     // of the record last returned
  uint32_t length() const { return recLen_; }     // its payload length
  uint32_t crc() const { return recCrc_; }
  const JournalStop& stop() const { return stop_; }

 private:
  bool end(std::string why);
  // A view of the next n bytes (fewer at the end of the file), advancing.
  Result<std::string_view> take(size_t n);

  File& f_;
  std::optional<uint64_t> size_;
  uint64_t at_ = 0;            // file offset of the next byte to take
  std::string buf_;            // file bytes [bufOff_, bufOff_ + buf_.size())
  uint64_t bufOff_ = 0;
  std::string big_;            // a payload larger than the buffer
  uint64_t recOff_ = 0;
  uint32_t recLen_ = 0, recCrc_ = 0;
  bool done_ = false;
  JournalStop stop_;
};

// Turns the records of a journal file back into what the mount that wrote it
// left. The first record must be a header with a mount number; each later
// record is applied by its kind, and a record that breaks the order of
// sequence numbers ends the reading there. Everything before the point where
// reading stopped is used. Never fails: a file that cannot be read at all is
// a result without rec, with stop saying why.
JournalRead readJournalFrom(File& f);

// Opens "log/journal" below the cache directory and reads it; rec is none
// when there is no such file or no usable journal in it.
JournalRead readJournal(Dir& cache);

}  // namespace vantrel::client
