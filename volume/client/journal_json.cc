#include "volume/client/journal_json.h"

#include <fmt/format.h>

#include "volume/proto/codec_impl.h"
#include "volume/util/crc32c.h"

namespace vantrel::client {
namespace {

namespace pi = proto::internal;

template <class T>
bool IsZero(const T& v) {
  if constexpr (pi::kIsBool<T>) return !v;
  else if constexpr (pi::kIsSigned<T> || pi::kIsUnsigned<T>) return v == 0;
  else if constexpr (pi::kIsText<T> || pi::kIsBytes<T> || pi::kIsList<T>) return v.empty();
  else if constexpr (pi::IsOptional<T>::value) return !v.has_value();
  else return false;  // records are always in the stream
}

template <class T>
nlohmann::json ToJson(const T& v) {
  if constexpr (pi::kIsBool<T> || pi::kIsSigned<T> || pi::kIsUnsigned<T> || pi::kIsText<T>) {
    return v;
  } else if constexpr (pi::kIsBytes<T>) {
    return {{"len", v.size()}, {"crc32c", fmt::format("{:08x}", Crc32c(v.data(), v.size()))}};
  } else if constexpr (pi::kIsList<T>) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(ToJson(e));
    return a;
  } else if constexpr (pi::IsOptional<T>::value) {
    return ToJson(*v);
  } else {
    static_assert(proto::kIsRecord<T>);
    nlohmann::json o = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
          ((IsZero(v.*(f.member)) ? void() : void(o[std::string(f.name)] = ToJson(v.*(f.member)))),
           ...);
        },
        T::Fields());
    return o;
  }
}

}  // namespace

nlohmann::json journalRecordJson(const JRec& rec) { return ToJson(rec); }

nlohmann::json journalReadJson(const JournalRead& read) {
  nlohmann::json j;
  j["stop"] = {{"offset", read.stop.offset},
               {"records", read.stop.records},
               {"clean", read.stop.clean()},
               {"why", read.stop.why},
               {"text", read.stop.text()}};
  j["usable"] = read.rec.has_value();
  if (const auto& r = read.rec) {
    j["client"] = r->client;
    j["drive"] = r->drive;
    j["vers"] = r->vers;
    j["blks"] = r->blks;
    j["batch"] = r->batch;
    j["flushed"] = r->flushed;
    j["ops"] = r->ops.size();
    if (!r->ops.empty()) j["seqs"] = {r->flushed + 1, r->flushed + r->ops.size()};
    j["stored"] = r->stored.size();
    j["redo"] = r->redo;
    if (r->redo) {
      j["nonce"] = r->nonce;
      j["n"] = r->n;
    }
    j["tag"] = r->tag();
  }
  return j;
}

std::string jsonLine(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vantrel::client
