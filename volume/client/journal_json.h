// The journal's records and a reader's verdict as JSON, for the debug tool
// and for tests that show a journal. Records take the JSON form of every
// record (volume/proto/json.h): fields that are zero, and so not in the
// record on the disk, are left out. Inline block data is shown by its length
// and CRC-32C unless its bytes are asked for (then as hex, as that form has
// them), since one record may hold up to 64 MiB of it.
#pragma once

#include "volume/client/journal.h"
#include "volume/proto/json.h"

namespace vantrel::client {

proto::Json journalRecordJson(const JRec& rec, bool withData = false);

// The reader's verdict: where and why it stopped, and a summary of what it
// returned (the mount number, counters, how many operations and which
// sequence numbers, stored keys, a batch to repeat).
proto::Json journalReadJson(const JournalRead& read);

// One line of JSON text; text that is not UTF-8 is replaced, never thrown on.
std::string jsonLine(const proto::Json& j);

}  // namespace vantrel::client
