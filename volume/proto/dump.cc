#include "volume/proto/dump.h"

#include <cstring>
#include <string>
#include <vector>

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

Json Definition(int64_t id, const WireType& t) {
  Json d = Json::object();
  d["define"] = TypeRef(id);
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
  return d;
}

class Dumper {
 public:
  explicit Dumper(std::string_view stream) : dec_(stream), r_(dec_.reader()) {}

  DumpStop Run(const std::function<void(Json)>& emit) {
    DumpStop stop;
    stop.status = Messages(emit);
    stop.at = dec_.offset();
    stop.message = dec_.messageStart();
    for (const auto& p : path_) stop.path += p;
    return stop;
  }

 private:
  Status Messages(const std::function<void(Json)>& emit) {
    for (;;) {
      int64_t type;
      RETURN_IF_ERROR(dec_.NextMessage(&type));
      Json line = Json::object();
      line["at"] = dec_.messageStart();
      line["size"] = dec_.offset() + r_.left() - dec_.messageStart();
      if (type < 0) {
        line.update(Definition(-type, *dec_.Find(-type)));
        emit(std::move(line));
        continue;
      }
      line["type"] = TypeRef(type);
      path_.push_back("value");
      if (dec_.Find(type)->kind != WireType::kRecord) {
        uint64_t zero;
        if (!r_.Uint(&zero) || zero != 0)
          return Malformed("a value other than a record lacks its 0");
      }
      Json value;
      RETURN_IF_ERROR(Value(type, 0, &value));
      path_.pop_back();
      line["value"] = std::move(value);
      emit(std::move(line));
      return dec_.Finish();
    }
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
      case WireType::kMap:
        return List(*t, depth, out);
      case WireType::kCustom:
        if (!r_.Bytes(&s)) return Truncated();
        *out = internal::HexOf(s);
        return Status();
    }
    return Malformed("a type of an unknown form");
  }

  // The path stays as it is on a failure: it then names the failed value.
  Status List(const WireType& t, int depth, Json* out) {
    uint64_t n;
    if (!r_.Uint(&n)) return Truncated();
    if (n > r_.left()) return Truncated();  // every element takes a byte at least
    *out = Json::array();
    for (uint64_t i = 0; i < n; ++i) {
      path_.push_back("[" + std::to_string(i) + "]");
      Json e;
      RETURN_IF_ERROR(Value(t.kind == WireType::kMap ? t.key : t.elem, depth + 1, &e));
      if (t.kind == WireType::kMap) {
        Json v;
        RETURN_IF_ERROR(Value(t.elem, depth + 1, &v));
        e = Json::array({std::move(e), std::move(v)});
      }
      path_.pop_back();
      out->push_back(std::move(e));
    }
    return Status();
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
      // Keys are shown as JSON text; a name that is not UTF-8 shows in hex.
      std::string key = internal::IsUtf8(f.name) ? f.name : "hex:" + internal::HexOf(f.name);
      path_.push_back("." + key);
      Json v;
      RETURN_IF_ERROR(Value(f.type, depth + 1, &v));
      if (out->contains(key))
        return Malformed("type " + std::to_string(type) + " names field " + key + " twice");
      path_.pop_back();
      (*out)[key] = std::move(v);
    }
  }

  internal::Decoder dec_;
  internal::Reader& r_;
  std::vector<std::string> path_;  // of the value being read
};

}  // namespace

std::string DumpStop::Describe() const {
  std::string where = "at byte " + std::to_string(at);
  if (message != at || !path.empty()) {
    where += " (";
    if (message != at) where += "message at byte " + std::to_string(message);
    if (message != at && !path.empty()) where += ", ";
    where += path + ")";
  }
  return where + ": " + status.message();
}

DumpStop DumpMessages(std::string_view stream, const std::function<void(Json)>& emit) {
  return Dumper(stream).Run(emit);
}

Result<Json> DumpStream(std::string_view stream) {
  Json out = Json::object();
  out["definitions"] = Json::array();
  DumpStop stop = DumpMessages(stream, [&](Json m) {
    m.erase("at");
    m.erase("size");
    if (m.contains("define")) {
      out["definitions"].push_back(std::move(m));
    } else {
      out["type"] = std::move(m["type"]);
      out["value"] = std::move(m["value"]);
    }
  });
  if (!stop.status.ok()) return stop.status;
  return out;
}

}  // namespace vantrel::proto
