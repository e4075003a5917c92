#include "volume/client/journal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "volume/proto/codec.h"
#include "volume/util/clock.h"
#include "volume/util/crc32c.h"

namespace vantrel::client {
namespace {

void PutLe32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

uint32_t GetLe32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// The reader takes the file in pieces of this size.
constexpr size_t kReadBuffer = 1 << 20;
// A framing buffer grown past this by a large record is given back.
constexpr size_t kKeepBuffer = 1 << 20;

}  // namespace

// ------------------------------------------------------------------ writing

Journal::Journal(std::shared_ptr<Dir> cache, std::string name)
    : dir_(std::move(cache)), name_(std::move(name)) {}

Journal::~Journal() {
  std::lock_guard<std::mutex> lock(mu_);
  closeFile();
}

void Journal::closeFile() {
  if (f_) (void)f_->Close();
  f_.reset();
}

Status Journal::begin(JRec header, const std::vector<JRec>& records) {
  Hold held = hold();
  return begin(held, std::move(header), records);
}

Status Journal::begin(Hold&, JRec header, const std::vector<JRec>& records) {
  if (off()) return Status();
  closeFile();
  // A rewrite that fails never installs what it wrote: the partial file is
  // removed and the journal stays failed until the next begin.
  auto abandon = [&](const Status& err) {
    if (!err.ok()) fail(err);  // an empty err: put has failed the journal already
    (void)dir_->Remove(kJournalNewFile);
    return lastErr_;
  };
  if (Status s = dir_->MakeDirs("log"); !s.ok()) return abandon(s);
  auto f = dir_->Open(kJournalNewFile, OpenMode::kTruncate);
  if (!f.ok()) return abandon(f.status());
  f_ = std::move(*f);
  size_ = 0;
  failed_ = false;  // for the writes below; broken() says so only once the rewrite is in place

  header.Kind = kJHeader;
  put(header);
  for (const auto& r : records) {
    if (failed_) break;
    put(r);
  }
  if (failed_) return abandon(Status());
  if (Status s = f_->Sync(); !s.ok()) return abandon(s);
  // Dir::Rename syncs "log" after the rename, so the switch survives a power
  // cut; a reader sees the old journal or the whole new one.
  if (Status s = dir_->Rename(kJournalNewFile, kJournalFile); !s.ok()) return abandon(s);
  stale_ = false;
  brokenNow_.store(false, std::memory_order_release);
  return Status();
}

void Journal::put(const JRec& rec) {
  if (off() || failed_ || !f_) return;
  if (rec.Kind == kJHeader || rec.Kind == kJFlushed) floor_ = std::max(floor_, rec.Flushed);
  buf_.assign(kJournalFrame, '\0');
  proto::EncodeTo(&buf_, rec);
  size_t payload = buf_.size() - kJournalFrame;
  if (payload > kMaxJournalRecord) {
    fail(Status::Error(fmt::format("a record of {} bytes", payload)));
  } else {
    PutLe32(buf_.data(), static_cast<uint32_t>(payload));
    PutLe32(buf_.data() + 4, Crc32c(buf_.data() + kJournalFrame, payload));
    // One write per record: a crash leaves at most this record torn.
    if (Status s = f_->Write(buf_); !s.ok()) {
      fail(s);
    } else {
      size_ += static_cast<int64_t>(buf_.size());
    }
  }
  if (buf_.capacity() > kKeepBuffer) std::string().swap(buf_);
}

bool Journal::behind(const JRec& rec) const {
  // The file describes the entries after its acknowledged position: a record
  // about one at or below it (a late cancel of an entry that was acknowledged,
  // or refused under an old number, meanwhile) would end its reading there.
  if (rec.Kind == kJOp) return rec.Seq <= floor_;
  if (rec.Kind == kJFlushed) return rec.Flushed < floor_;
  return false;
}

void Journal::add(const JRec& rec) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!behind(rec)) put(rec);
}

void Journal::addAll(const std::vector<JRec>& recs) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& r : recs)
    if (!behind(r)) put(r);
}

void Journal::op(uint64_t seq, JOp jop) {
  JRec r = OpRecord(seq, std::move(jop));
  std::lock_guard<std::mutex> lock(mu_);
  if (!behind(r)) put(r);
}

bool Journal::sync() {
  std::lock_guard<std::mutex> lock(mu_);
  if (off() || failed_ || !f_) return false;
  if (Status s = f_->Sync(); !s.ok()) {
    fail(s);
    return false;
  }
  return true;
}

CutResult Journal::durableRecord(const JRec& rec) {
  if (off()) return CutResult::kUnrecorded;
  if (!failed_ && f_) {
    put(rec);
    if (!failed_) {
      Status s = f_->Sync();
      if (s.ok()) return CutResult::kDurable;
      fail(s);
    }
  }
  // Broken: sending may go on in memory only, but not while a journal that
  // no longer matches the queue is still where the next mount would read it.
  asideLocked();
  return stale_ ? CutResult::kHold : CutResult::kUnrecorded;
}

CutResult Journal::cut(uint64_t batch, uint64_t nonce, int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  return durableRecord(CutRecord(batch, nonce, n));
}

CutResult Journal::reserve(uint64_t blks) {
  std::lock_guard<std::mutex> lock(mu_);
  return durableRecord(ReserveRecord(blks));
}

int64_t Journal::length() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

bool Journal::broken() const { return !off() && brokenNow_.load(std::memory_order_acquire); }

bool Journal::stale() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stale_;
}

void Journal::fail(const Status& err) {
  failed_ = true;
  brokenNow_.store(true, std::memory_order_release);
  stale_ = true;
  lastErr_ = err;
  closeFile();
  asideLocked();
  if (warned_.Allow())
    Logf("the log on the disk ({}) cannot be written: {}; what is not sent yet is in memory only",
         name_.empty() ? std::string(kJournalFile) : name_ + "/" + std::string(kJournalFile),
         err.message());
}

void Journal::aside() {
  std::lock_guard<std::mutex> lock(mu_);
  asideLocked();
}

void Journal::asideLocked() {
  if (!stale_ || off()) return;
  std::string to = fmt::format("{}.broken-{}", kJournalFile, NowNs());
  Status s = dir_->Rename(kJournalFile, to);
  if (s.ok() || s.Is(ErrFileNotFound)) {
    stale_ = false;
    return;
  }
  // Renamed but not durably, or not renamed: remove it, and count it gone
  // only once the removal itself is durable, or a power cut could bring the
  // stale journal back for the next mount to take over.
  Status r = dir_->Remove(kJournalFile);
  if (!r.ok() && !r.Is(ErrFileNotFound)) return;
  if (dir_->SyncDir("log").ok()) stale_ = false;
}

// ------------------------------------------------------------------ reading

std::string Recovered::tag() const { return fmt::format("c{}-b{}-{}", client, batch, flushed); }

std::string JournalStop::text() const {
  if (clean()) return fmt::format("the journal ends after {} records ({} bytes)", records, offset);
  return fmt::format("reading stopped at byte {}, after {} records: {}", offset, records, why);
}

JournalReader::JournalReader(File& f) : f_(f) {}

bool JournalReader::end(std::string why) {
  done_ = true;
  stop_.offset = recOff_;
  stop_.why = std::move(why);
  return false;
}

Result<std::string_view> JournalReader::take(size_t n) {
  uint64_t have = bufOff_ + buf_.size() - at_;  // bytes buffered from at_ on
  if (n <= kReadBuffer) {
    if (have < n) {
      // Keep the unread bytes, then fill the buffer up from the file.
      buf_.erase(0, static_cast<size_t>(at_ - bufOff_));
      bufOff_ = at_;
      size_t old = buf_.size();
      // Up to a whole buffer, but no more than the file still holds, so a
      // small journal costs a small read.
      uint64_t filled = bufOff_ + old;
      uint64_t left = size_ && *size_ > filled ? *size_ - filled : 0;
      size_t want =
          static_cast<size_t>(std::min<uint64_t>(kReadBuffer - old, std::max<uint64_t>(left, n)));
      buf_.resize(old + want);
      auto got = f_.ReadInto(filled, buf_.data() + old, want);
      if (!got.ok()) {
        buf_.resize(old);
        return got.status();
      }
      buf_.resize(old + *got);
      have = buf_.size();
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, have));
    std::string_view v(buf_.data() + (at_ - bufOff_), k);
    at_ += k;
    return v;
  }
  // Larger than the buffer: n was checked against the file's size already.
  big_.resize(n);
  size_t k = static_cast<size_t>(std::min<uint64_t>(n, have));
  std::memcpy(big_.data(), buf_.data() + (at_ - bufOff_), k);
  auto got = f_.ReadInto(at_ + k, big_.data() + k, n - k);
  if (!got.ok()) return got.status();
  big_.resize(k + *got);
  at_ += big_.size();
  buf_.clear();
  bufOff_ = at_;
  return std::string_view(big_);
}

bool JournalReader::next(JRec* rec) {
  if (done_) return false;
  recOff_ = at_;
  recLen_ = recCrc_ = 0;
  if (!size_) {
    auto sz = f_.Size();
    if (!sz.ok()) return end("the file cannot be read: " + sz.status().message());
    size_ = *sz;
  }
  auto hdr = take(kJournalFrame);
  if (!hdr.ok()) return end("the file cannot be read: " + hdr.status().message());
  if (hdr->empty()) return end("");
  if (hdr->size() < kJournalFrame)
    return end(fmt::format("a record cut short in its frame ({} of 8 bytes)", hdr->size()));
  uint32_t len = GetLe32(hdr->data());
  uint32_t crc = GetLe32(hdr->data() + 4);
  if (len == 0) return end("a record length of 0");
  if (len > kMaxJournalRecord)
    return end(
        fmt::format("a record length of {} bytes, above the limit of {}", len, kMaxJournalRecord));
  uint64_t left = *size_ > at_ ? *size_ - at_ : 0;
  if (len > left)
    return end(
        fmt::format("a record of {} bytes cut short ({} of them are in the file)", len, left));
  auto payload = take(len);
  if (!payload.ok()) return end("the file cannot be read: " + payload.status().message());
  if (payload->size() < len)
    return end(fmt::format("a record of {} bytes cut short ({} of them are in the file)", len,
                           payload->size()));
  uint32_t got = Crc32c(payload->data(), payload->size());
  if (got != crc)
    return end(fmt::format(
        "a record whose checksum does not match (recorded {:08x}, computed {:08x})", crc, got));
  if (Status s = proto::Decode(*payload, rec); !s.ok())
    return end("a record that does not decode: " + s.message());
  recLen_ = len;
  recCrc_ = crc;
  ++stop_.records;
  stop_.offset = at_;
  return true;
}

namespace {

// Applies the records after the header, keeping the rules that let a torn or
// foreign tail end the reading instead of changing what came before it.
class Replay {
 public:
  explicit Replay(const JRec& h) {
    r_.client = h.Client;
    r_.drive = h.Drive;
    r_.vers = h.Vers;
    r_.blks = h.Blks;
    r_.batch = h.Batch;
    r_.flushed = h.Flushed;
    end_ = h.Flushed;
  }

  // Empty when the record was taken, else why it ends the reading.
  std::string take(JRec& x) {
    switch (x.Kind) {
      case kJHeader:
        return "a second header record";
      case kJOp:
        return takeOp(x);
      case kJStored:
        r_.stored.insert(std::move(x.Key));
        return "";
      case kJReserve:
        r_.blks = std::max(r_.blks, x.Blks);
        return "";
      case kJCut:
        if (x.N <= 0) return fmt::format("a cut record with {} entries", x.N);
        r_.batch = x.Batch;
        r_.nonce = x.Nonce;
        r_.n = x.N;
        r_.redo = true;
        return "";
      case kJFlushed:
        if (x.Flushed < r_.flushed || x.Flushed > end_)
          return fmt::format("a flushed record for sequence number {} outside {}..{}", x.Flushed,
                             r_.flushed, end_);
        ops_.erase(ops_.begin(), ops_.upper_bound(x.Flushed));
        r_.flushed = x.Flushed;
        r_.redo = false;
        return "";
      default:
        return "";  // a kind this reader does not know is skipped
    }
  }

  Recovered finish() && {
    for (uint64_t s = r_.flushed + 1;; ++s) {
      auto it = ops_.find(s);
      if (it == ops_.end()) break;
      r_.ops.push_back(std::move(it->second));
    }
    if (r_.redo && r_.n > static_cast<int64_t>(r_.ops.size()))
      r_.n = static_cast<int64_t>(r_.ops.size());
    return std::move(r_);
  }

 private:
  std::string takeOp(JRec& x) {
    if (!x.Op)
      return fmt::format("an operation record for sequence number {} without its operation", x.Seq);
    if (x.Seq <= r_.flushed || x.Seq > end_ + 1)
      return fmt::format("an operation record for sequence number {} outside {}..{}", x.Seq,
                         r_.flushed + 1, end_ + 1);
    uint64_t made = x.Op->Op.New;
    if ((made >> 32) == r_.client && static_cast<uint32_t>(made) > r_.vers)
      r_.vers = static_cast<uint32_t>(made);
    ops_[x.Seq] = std::move(*x.Op);
    end_ = std::max(end_, x.Seq);
    return "";
  }

  Recovered r_;
  uint64_t end_;  // the last sequence number seen
  std::map<uint64_t, JOp> ops_;
};

}  // namespace

JournalRead readJournalFrom(File& f) {
  JournalRead out;
  JournalReader rd(f);
  JRec x;
  if (!rd.next(&x)) {
    out.stop = rd.stop();
    if (out.stop.clean()) out.stop.why = "an empty journal: no header record";
    return out;
  }
  if (x.Kind != kJHeader || x.Client == 0) {
    out.stop.offset = 0;
    out.stop.why = x.Kind != kJHeader
                       ? fmt::format("the first record is of kind {}, not a header", x.Kind)
                       : std::string("a header without a mount number");
    return out;
  }
  Replay replay(x);
  uint64_t used = 1;
  for (;;) {
    uint64_t at = rd.stop().offset;  // where the next record begins
    if (!rd.next(&x)) {
      out.stop = rd.stop();
      break;
    }
    if (std::string why = replay.take(x); !why.empty()) {
      out.stop.offset = at;
      out.stop.records = used;
      out.stop.why = std::move(why);
      break;
    }
    ++used;
  }
  out.rec = std::move(replay).finish();
  return out;
}

JournalRead readJournal(Dir& cache) {
  auto f = cache.Open(kJournalFile, OpenMode::kRead);
  if (!f.ok()) {
    JournalRead out;
    out.stop.why = f.status().Is(ErrFileNotFound) ? "no journal" : f.status().message();
    return out;
  }
  JournalRead out = readJournalFrom(**f);
  (void)(*f)->Close();
  return out;
}

}  // namespace vantrel::client
