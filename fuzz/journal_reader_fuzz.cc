// Reads any input as a journal file. The reader must never crash, hang or
// size an allocation by what the file claims; where it says it stopped must
// lie within the file; and the bytes before that point, read alone, must give
// the same result with a clean end, so that nothing after the stop changed
// what was returned.
#include <cstddef>
#include <cstdint>
#include <string>

#include "volume/client/journal.h"
#include "volume/util/testing/fault_disk.h"

namespace {

using vantrel::client::JournalRead;

JournalRead ReadBytes(const std::string& bytes) {
  vantrel::testing::FaultDisk disk;
  disk.Plant("log/journal", bytes);
  return vantrel::client::readJournal(*disk.Root());
}

bool SameResult(const JournalRead& a, const JournalRead& b) {
  if (a.rec.has_value() != b.rec.has_value()) return false;
  if (!a.rec) return true;
  const auto& x = *a.rec;
  const auto& y = *b.rec;
  return x.client == y.client && x.drive == y.drive && x.vers == y.vers && x.blks == y.blks &&
         x.batch == y.batch && x.flushed == y.flushed && x.ops == y.ops && x.stored == y.stored &&
         x.redo == y.redo && x.nonce == y.nonce && x.n == y.n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  JournalRead got = ReadBytes(bytes);
  if (got.stop.offset > size) __builtin_trap();
  if (got.rec &&
      (got.rec->n < 0 || (got.rec->redo && got.rec->n > static_cast<int64_t>(got.rec->ops.size()))))
    __builtin_trap();
  if (got.rec && got.rec->client == 0) __builtin_trap();

  JournalRead prefix = ReadBytes(bytes.substr(0, got.stop.offset));
  if (!SameResult(got, prefix)) __builtin_trap();
  if (got.rec && !prefix.stop.clean()) __builtin_trap();
  return 0;
}
