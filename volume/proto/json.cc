/*
 * Holds the parts of the JSON form that need no template over the record type: hex, the UTF-8
 * check, text and error messages. It also encodes JSON by record name, by trying each type in
 * ServiceRecords until one matches, reading the JSON into that type and encoding the result.
 */
#include "volume/proto/json.h"

#include <optional>

#include "volume/proto/codec.h"
#include "volume/proto/records.h"

namespace vantrel::proto {
namespace internal {

std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: with a negative char, c >> 4 would index outside kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Odd length fails before out is touched, but a bad digit leaves the pairs read so far in it, so
// callers must not use out after false.
bool ParseHex(std::string_view hex, Bytes* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// Well-formed UTF-8 as JSON requires it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp, min;
    if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Checked before the loop so that s[i + k] stays in range when the text ends inside a
    // sequence.
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // min catches overlong forms: C0 80 decodes to 0, below 0x80, and is refused. E2 82 AC gives
    // 0x20AC, at least 0x800, and passes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

Json TextJson(std::string_view s) {
  if (IsUtf8(s)) return Json(std::string(s));
  Json out = Json::object();
  out["hex"] = HexOf(s);
  return out;
}

Status TextFromJson(const Json& j, std::string* out, const std::string& path) {
  if (j.is_string()) {
    *out = j.get<std::string>();
    return Status();
  }
  // Parsing into a local keeps *out unchanged on failure. Exactly one key is required, and
  // contains must come before j["hex"], since reading an absent key of a const object is
  // undefined.
  Bytes b;
  if (j.is_object() && j.size() == 1 && j.contains("hex") && j["hex"].is_string() &&
      ParseHex(j["hex"].get_ref<const std::string&>(), &b)) {
    out->assign(b.begin(), b.end());
    return Status();
  }
  return JsonError(path, "a string or {\"hex\": ...} is expected");
}

Status JsonError(const std::string& path, std::string_view want) {
  return Status::Error("json " + (path.empty() ? std::string("value") : path) + ": " +
                       std::string(want));
}

}  // namespace internal

namespace {

template <class T>
Result<std::string> EncodeFrom(const Json& j) {
  T v;
  RETURN_IF_ERROR(FromJson(j, &v));
  return Encode(v);
}

template <class... T>
Result<std::string> EncodeNamed(RecordList<T...>, std::string_view type, const Json& j) {
  bool list = type.substr(0, 2) == "[]";
  std::string_view name = list ? type.substr(2) : type;
  // Stays empty until a name matches, which keeps "no such record" apart from a matching record
  // whose JSON was refused; that error is returned as it is.
  std::optional<Result<std::string>> out;
  (
      [&] {
        // The fold visits every type in the list, so once out is set the remaining ones return at
        // once.
        if (out || name != T::kRecordName) return;
        out = list ? EncodeFrom<std::vector<T>>(j) : EncodeFrom<T>(j);
      }(),
      ...);
  if (!out) return Status::Error("no record is named \"" + std::string(type) + "\"");
  return std::move(*out);
}

template <class... T>
std::vector<std::string_view> Names(RecordList<T...>) {
  return {T::kRecordName...};
}

}  // namespace

Result<std::string> EncodeJson(std::string_view type, const Json& value) {
  return EncodeNamed(ServiceRecords{}, type, value);
}

std::vector<std::string_view> RecordNames() { return Names(ServiceRecords{}); }

}  // namespace vantrel::proto
