/*
 * Builds JSON views of journal records and read results as plain values, leaving the journal
 * untouched; jsonLine then turns any of them into text.
 */
#include "volume/client/journal_json.h"

#include <fmt/format.h>

#include "volume/util/crc32c.h"

namespace vantrel::client {

proto::Json journalRecordJson(const JRec& rec, bool withData) {
  proto::Json j = proto::ToJson(rec);
  if (withData || !rec.Op || rec.Op->Blks.empty()) return j;
  auto& blks = j["Op"]["Blks"];
  for (size_t i = 0; i < rec.Op->Blks.size(); ++i) {
    const proto::Bytes& d = rec.Op->Blks[i].Data;
    // A keyed block has no inline bytes; without this skip it would gain a Data summary of length
    // 0.
    if (d.empty()) continue;
    blks[i]["Data"] = {{"len", d.size()},
                       {"crc32c", fmt::format("{:08x}", Crc32c(d.data(), d.size()))}};
  }
  return j;
}

proto::Json journalReadJson(const JournalRead& read) {
  proto::Json j;
  j["stop"] = {{"offset", read.stop.offset},
               {"records", read.stop.records},
               {"clean", read.stop.clean()},
               {"why", read.stop.why},
               {"text", read.stop.text()}};
  // Can be true while clean is false: records before the damage are still used.
  j["usable"] = read.rec.has_value();
  if (const auto& r = read.rec) {
    j["client"] = r->client;
    j["drive"] = r->drive;
    j["vers"] = r->vers;
    j["blks"] = r->blks;
    j["batch"] = r->batch;
    j["flushed"] = r->flushed;
    j["ops"] = r->ops.size();
    // First and last number, inclusive: flushed 10 with 3 operations gives [11, 13].
    if (!r->ops.empty()) j["seqs"] = {r->flushed + 1, r->flushed + r->ops.size()};
    j["stored"] = r->stored.size();
    j["redo"] = r->redo;
    // A flushed record clears only redo, so nonce and n may be left over from an answered batch.
    if (r->redo) {
      j["nonce"] = r->nonce;
      j["n"] = r->n;
    }
    j["tag"] = r->tag();
  }
  return j;
}

std::string jsonLine(const proto::Json& j) {
  return j.dump(-1, ' ', false, proto::Json::error_handler_t::replace);
}

}  // namespace vantrel::client
