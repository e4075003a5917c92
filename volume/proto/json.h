// The JSON form of records, derived from their field tables: what the debug
// command line reads and prints.
//
//   record       an object holding the fields that would be sent: a field whose
//                value is zero (0, false, "", empty list, absent reference) is
//                left out, a record-typed field is always there. Keys are in
//                declaration order.
//   integers     numbers; bool: true/false
//   text         a string; text that is not UTF-8 is {"hex": "..."}
//   byte string  a string of lowercase hex digits, two per byte
//   list         an array
//
// FromJson takes fields in any order, missing ones as zero, and refuses keys
// the record lacks, numbers that do not fit their field and wrong kinds, with
// the path of the bad value in the message ("Ops[2].Attr.Mode: ...").
// These are the forms DumpStream prints as a stream's value, so for every
// record v, DumpStream(Encode(v))["value"] == ToJson(v).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "volume/proto/codec_impl.h"
#include "volume/proto/record.h"
#include "volume/util/status.h"

namespace vantrel::proto {

using Json = nlohmann::ordered_json;

namespace internal {

std::string HexOf(std::string_view bytes);
bool ParseHex(std::string_view hex, Bytes* out);
bool IsUtf8(std::string_view s);
// A string, or {"hex": ...} when s is not UTF-8 (JSON text must be).
Json TextJson(std::string_view s);
Status TextFromJson(const Json& j, std::string* out, const std::string& path);
Status JsonError(const std::string& path, std::string_view want);

template <class T>
Json ValueJson(const T& v);

template <class T, size_t... I>
Json RecordJson(const T& v, std::index_sequence<I...>) {
  Json out = Json::object();
  [[maybe_unused]] constexpr auto fields = T::Fields();
  (
      [&] {
        const auto& m = v.*(std::get<I>(fields).member);
        if (!IsZero(m)) out[std::string(std::get<I>(fields).name)] = ValueJson(m);
      }(),
      ...);
  return out;
}

template <class T>
Json ValueJson(const T& v) {
  if constexpr (kIsBool<T>) {
    return Json(v);
  } else if constexpr (kIsSigned<T>) {
    return Json(static_cast<int64_t>(v));
  } else if constexpr (kIsUnsigned<T>) {
    return Json(static_cast<uint64_t>(v));
  } else if constexpr (kIsText<T>) {
    return TextJson(v);
  } else if constexpr (kIsBytes<T>) {
    return Json(HexOf(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (kIsList<T>) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(ValueJson(e));
    return out;
  } else if constexpr (IsOptional<T>::value) {
    return v ? ValueJson(*v) : Json();
  } else {
    static_assert(kIsRecord<T>, "unsupported field type");
    return RecordJson(v, std::make_index_sequence<FieldCount<T>()>{});
  }
}

template <class T>
Status ValueFromJson(const Json& j, T* v, const std::string& path);

template <class T, size_t... I>
Status RecordFromJson(const Json& j, [[maybe_unused]] T* v, [[maybe_unused]] const std::string& path,
                      std::index_sequence<I...>) {
  if (!j.is_object()) return JsonError(path, std::string("an object (") + std::string(T::kRecordName) + ") is expected");
  [[maybe_unused]] constexpr auto fields = T::Fields();
  constexpr std::array<std::string_view, sizeof...(I)> names = {std::get<I>(fields).name...};
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (auto n : names) known = known || n == key;
    if (!known)
      return JsonError(path, std::string(T::kRecordName) + " has no field \"" + key + "\"");
  }
  Status st;
  (
      [&] {
        if (!st.ok()) return;
        std::string name(std::get<I>(fields).name);
        auto it = j.find(name);
        if (it == j.end()) return;
        st = ValueFromJson(*it, &(v->*(std::get<I>(fields).member)),
                           path.empty() ? name : path + "." + name);
      }(),
      ...);
  return st;
}

template <class T>
Status ValueFromJson(const Json& j, T* v, const std::string& path) {
  if constexpr (kIsBool<T>) {
    if (!j.is_boolean()) return JsonError(path, "true or false is expected");
    *v = j.get<bool>();
  } else if constexpr (kIsUnsigned<T>) {
    constexpr uint64_t max = std::numeric_limits<T>::max();
    bool ok = j.is_number_unsigned() ||
              (j.is_number_integer() && j.get<int64_t>() >= 0);
    if (!ok || j.get<uint64_t>() > max)
      return JsonError(path, "an integer from 0 to " + std::to_string(max) + " is expected");
    *v = static_cast<T>(j.get<uint64_t>());
  } else if constexpr (kIsSigned<T>) {
    constexpr int64_t min = std::numeric_limits<T>::min();
    constexpr int64_t max = std::numeric_limits<T>::max();
    bool ok = j.is_number_integer() &&
              !(j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(max)) &&
              j.get<int64_t>() >= min && j.get<int64_t>() <= max;
    if (!ok)
      return JsonError(path, "an integer from " + std::to_string(min) + " to " +
                                 std::to_string(max) + " is expected");
    *v = static_cast<T>(j.get<int64_t>());
  } else if constexpr (kIsText<T>) {
    return TextFromJson(j, v, path);
  } else if constexpr (kIsBytes<T>) {
    if (!j.is_string() || !ParseHex(j.get_ref<const std::string&>(), v))
      return JsonError(path, "a string of hex digits is expected");
  } else if constexpr (kIsList<T>) {
    if (!j.is_array()) return JsonError(path, "an array is expected");
    v->clear();
    v->resize(j.size());
    for (size_t i = 0; i < j.size(); ++i)
      RETURN_IF_ERROR(ValueFromJson(j[i], &(*v)[i], path + "[" + std::to_string(i) + "]"));
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v->reset();
      return Status();
    }
    v->emplace();
    return ValueFromJson(j, &**v, path);
  } else {
    static_assert(kIsRecord<T>, "unsupported field type");
    return RecordFromJson(j, v, path, std::make_index_sequence<FieldCount<T>()>{});
  }
  return Status();
}

}  // namespace internal

// The JSON form of v: a record or a list of records.
template <class T>
Json ToJson(const T& v) {
  return internal::ValueJson(v);
}

// Reads the JSON form of a T into *out, which is reset first.
template <class T>
Status FromJson(const Json& j, T* out) {
  *out = T{};
  return internal::ValueFromJson(j, out, "");
}

// Reads the JSON form of the service record named `type` ("HelloReq", or
// "[]Op" for a list of them as in a segment) and encodes it as a fresh stream.
Result<std::string> EncodeJson(std::string_view type, const Json& value);

// The record names EncodeJson knows, in the order of ServiceRecords.
std::vector<std::string_view> RecordNames();

}  // namespace vantrel::proto
