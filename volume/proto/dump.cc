#include "volume/proto/dump.h"

#include <bit>
#include <cstring>
#include <string>

#include "volume/proto/codec.h"

namespace vantrel::proto {
namespace {

using internal::Malformed;
using internal::WireType;

std::string TypeRef(int64_t n) {
  switch (n) {
    case internal::kTypeBool: return "bool";
    case internal::kTypeInt: return "int";
    case internal::kTypeUint: return "uint";
    case internal::kTypeFloat: return "float";
    case internal::kTypeBytes: return "bytes";
    case internal::kTypeText: return "text";
    case internal::kTypeComplex: return "complex";
    case internal::kTypeInterface: return "interface";
    default: return "#" + std::to_string(n);
  }
}

const char* KindName(WireType::Kind k) {
  switch (k) {
    case WireType::kRecord: return "record";
    case WireType::kList: return "list";
    case WireType::kArray: return "array";
    case WireType::kMap: return "map";
    case WireType::kCustom: return "custom";
  }
  return "?";
}

// A floating-point number travels as its IEEE bits, byte-reversed, as an
// unsigned integer (so that small exponents give short encodings).
double FloatOf(uint64_t u) {
  uint64_t bits = __builtin_bswap64(u);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

class Dumper {
 public:
  explicit Dumper(std::string_view stream) : dec_(stream), r_(dec_.reader()) {}

  Result<Json> Run() {
    int64_t id;
    RETURN_IF_ERROR(dec_.NextValueMessage(&id));
    Json out = Json::object();
    out["definitions"] = Definitions();
    out["type"] = TypeRef(id);
    if (dec_.Find(id)->kind != WireType::kRecord) {
      uint64_t zero;
      if (!r_.Uint(&zero) || zero != 0) return Malformed("a value other than a record lacks its 0");
    }
    Json value;
    RETURN_IF_ERROR(Value(id, 0, &value));
    RETURN_IF_ERROR(dec_.Finish());
    out["value"] = std::move(value);
    return out;
  }

 private:
  Json Definitions() const {
    Json defs = Json::array();
    for (int64_t id : dec_.defined()) {
      const WireType& t = *dec_.Find(id);
      Json d = Json::object();
      d["type"] = TypeRef(id);
      d["kind"] = KindName(t.kind);
      d["name"] = internal::TextJson(t.name);
      switch (t.kind) {
        case WireType::kRecord: {
          Json fields = Json::array();
          for (const auto& f : t.fields) {
            Json field = Json::object();
            field["name"] = internal::TextJson(f.name);
            field["type"] = TypeRef(f.type);
            fields.push_back(std::move(field));
          }
          d["fields"] = std::move(fields);
          break;
        }
        case WireType::kMap:
          d["key"] = TypeRef(t.key);
          [[fallthrough]];
        case WireType::kList:
        case WireType::kArray:
          d["elem"] = TypeRef(t.elem);
          break;
        case WireType::kCustom:
          break;
      }
      defs.push_back(std::move(d));
    }
    return defs;
  }

  static Status Truncated() { return Malformed("truncated"); }

  Status Value(int64_t type, int depth, Json* out) {
    if (depth > internal::kMaxDepth) return Malformed("values nest too deeply");
    uint64_t u;
    std::string_view s;
    switch (type) {
      case internal::kTypeBool:
        if (!r_.Uint(&u)) return Truncated();
        if (u > 1) return Malformed("a boolean is neither 0 nor 1");
        *out = u == 1;
        return Status();
      case internal::kTypeInt: {
        int64_t i;
        if (!r_.Int(&i)) return Truncated();
        *out = i;
        return Status();
      }
      case internal::kTypeUint:
        if (!r_.Uint(&u)) return Truncated();
        *out = u;
        return Status();
      case internal::kTypeFloat:
        if (!r_.Uint(&u)) return Truncated();
        *out = FloatOf(u);
        return Status();
      case internal::kTypeComplex: {
        uint64_t im;
        if (!r_.Uint(&u) || !r_.Uint(&im)) return Truncated();
        *out = Json::array({FloatOf(u), FloatOf(im)});
        return Status();
      }
      case internal::kTypeBytes:
        if (!r_.Bytes(&s)) return Truncated();
        *out = internal::HexOf(s);
        return Status();
      case internal::kTypeText:
        if (!r_.Bytes(&s)) return Truncated();
        *out = internal::TextJson(s);
        return Status();
      case internal::kTypeInterface:
        return Malformed("interface values are not supported");
      default:
        break;
    }
    const WireType* t = dec_.Find(type);
    if (!t) return Malformed("type " + std::to_string(type) + " is not defined");
    switch (t->kind) {
      case WireType::kRecord:
        return Record(*t, type, depth, out);
      case WireType::kList:
      case WireType::kArray:
      case WireType::kMap: {
        uint64_t n;
        if (!r_.Uint(&n)) return Truncated();
        if (n > r_.left()) return Truncated();  // every element takes a byte at least
        *out = Json::array();
        for (uint64_t i = 0; i < n; ++i) {
          Json e;
          RETURN_IF_ERROR(Value(t->kind == WireType::kMap ? t->key : t->elem, depth + 1, &e));
          if (t->kind == WireType::kMap) {
            Json v;
            RETURN_IF_ERROR(Value(t->elem, depth + 1, &v));
            e = Json::array({std::move(e), std::move(v)});
          }
          out->push_back(std::move(e));
        }
        return Status();
      }
      case WireType::kCustom:
        if (!r_.Bytes(&s)) return Truncated();
        *out = internal::HexOf(s);
        return Status();
    }
    return Malformed("a type of an unknown form");
  }

  Status Record(const WireType& t, int64_t type, int depth, Json* out) {
    *out = Json::object();
    int64_t field = -1;
    for (;;) {
      uint64_t d;
      if (!r_.Uint(&d)) return Truncated();
      if (d == 0) return Status();
      if (d > static_cast<uint64_t>(static_cast<int64_t>(t.fields.size()) - 1 - field))
        return Malformed("a field delta runs past the last field");
      field += static_cast<int64_t>(d);
      const auto& f = t.fields[static_cast<size_t>(field)];
      Json v;
      RETURN_IF_ERROR(Value(f.type, depth + 1, &v));
      // Keys are shown as JSON text; a name that is not UTF-8 shows in hex.
      std::string key = internal::IsUtf8(f.name) ? f.name : "hex:" + internal::HexOf(f.name);
      if (out->contains(key))
        return Malformed("type " + std::to_string(type) + " names field " + key + " twice");
      (*out)[key] = std::move(v);
    }
  }

  internal::Decoder dec_;
  internal::Reader& r_;
};

}  // namespace

Result<Json> DumpStream(std::string_view stream) { return Dumper(stream).Run(); }

}  // namespace vantrel::proto
