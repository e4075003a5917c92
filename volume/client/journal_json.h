// The journal's records and a reader's verdict as JSON, for the debug tool
// and for tests that show a journal. Byte strings (inline block data) are
// shown by their length and CRC-32C, not their bytes; fields that are zero,
// and so not in the record on the disk, are left out.
#pragma once

#include <nlohmann/json.hpp>

#include "volume/client/journal.h"

namespace vantrel::client {

nlohmann::json journalRecordJson(const JRec& rec);

// The reader's verdict: where and why it stopped, and a summary of what it
// returned (the mount number, counters, how many operations and which
// sequence numbers, stored keys, a batch to repeat).
nlohmann::json journalReadJson(const JournalRead& read);

// One line of JSON text; text that is not UTF-8 is replaced, never thrown on.
std::string jsonLine(const nlohmann::json& j);

}  // namespace vantrel::client
