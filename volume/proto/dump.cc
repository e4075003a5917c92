/*
 * Turns a stream of self-describing messages into JSON and, on request, into a hex listing with a
 * note beside each run of bytes. One pass does both: definitions are emitted as they arrive, and
 * the first value message ends the walk. Values are read by mutual recursion over the type
 * definitions, through the decoder's own reader, so the decoder's offset tells where reading
 * stopped. A failure leaves the path of the failed value in place for the stop report. Notes are
 * collected during the walk and only laid out as text afterwards.
 */
#include "volume/proto/dump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "volume/proto/codec.h"

namespace vantrel::proto {
namespace {

using internal::Malformed;
using internal::WireType;

// Predefined types print by name, others by number: 65 gives "#65".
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
  // Reached only if k holds none of the enumerators.
  return "?";
}

// A floating-point number travels as its IEEE bits, byte-reversed, as an
// unsigned integer (so that small exponents give short encodings).
double FloatOf(uint64_t u) {
  // For example, 1.0 has the bits 3FF0000000000000 and travels as the integer F03F; the swap turns
  // that back.
  uint64_t bits = __builtin_bswap64(u);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Takes the type number as a positive id. The keys beyond define, kind and name depend on the
// kind: a record lists its fields, a map has key and elem, a list or array has elem, and a custom
// type adds nothing.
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

constexpr size_t kNoteBytes = 8;  // bytes per line of the listing
constexpr size_t kNoteLines = 4;  // lines a long note shows before it is cut

std::string FormatNotes(std::string_view in, const std::vector<ByteNote>& notes) {
  std::string out;
  char buf[32];
  for (const ByteNote& n : notes) {
    // Rounds up, so 9 bytes take 2 lines. A note of no bytes still gets one line, or its text
    // would be lost.
    size_t lines = std::max<size_t>(1, (n.size + kNoteBytes - 1) / kNoteBytes);
    // A note one line longer than the cut shows that line instead of "...".
    size_t shownLines = lines <= kNoteLines + 1 ? lines : kNoteLines;
    for (size_t l = 0; l < shownLines; ++l) {
      size_t at = n.at + l * kNoteBytes;
      std::snprintf(buf, sizeof buf, "%8zu  ", at);
      std::string line = buf;
      for (size_t i = at; i < std::min(n.at + n.size, at + kNoteBytes); ++i) {
        // Without the cast, a byte of 80 or more could be sign-extended where char is signed and
        // print as eight digits.
        std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(in[i]));
        line += buf;
      }
      if (l == 0) {
        // Text starts at column 35: 10 for the offset, 24 for eight bytes in hex and one space.
        // Only a note's first line carries text, indented by two spaces per depth.
        line.resize(11 + 3 * kNoteBytes, ' ');
        line += std::string(2 * static_cast<size_t>(n.depth), ' ') + n.text;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    // A note of 40 bytes has 5 lines and shows them all; one of 41 bytes has 6, shows 4 and ends
    // with "... 9 more bytes".
    if (shownLines < lines) {
      size_t shown = kNoteLines * kNoteBytes;
      std::snprintf(buf, sizeof buf, "%8zu  ", n.at + shown);
      out += std::string(buf) + "... " + std::to_string(n.size - shown) + " more bytes\n";
    }
  }
  return out;
}

// The name of a defined type for the byte listing: "#65 HelloReq".
std::string Named(int64_t type, const WireType* t) {
  std::string out = TypeRef(type);
  // A name that is not UTF-8 becomes "?" so that the listing stays readable text.
  if (t && !t->name.empty()) out += " " + (internal::IsUtf8(t->name) ? t->name : "?");
  return out;
}

// Reads a stream the way the decoder does, building the JSON of each message
// and, when asked, the byte notes of the listing.
class Dumper {
 public:
  Dumper(std::string_view stream, std::vector<ByteNote>* notes)
      : in_(stream), dec_(stream), r_(dec_.reader()), notes_(notes) {}

  // The offsets are taken after the walk, so they describe the place where it ended. The joined
  // path reads like "value.Ops[0].Name" and is empty unless a value failed.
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
      // What the reader has left is added because the body of a value is still unread here.
      size_t size = dec_.offset() + r_.left() - dec_.messageStart();
      Json line = Json::object();
      line["at"] = dec_.messageStart();
      line["size"] = size;
      // A negative type number announces the definition of its positive counterpart. Both Find
      // results below are dereferenced unchecked, which relies on NextMessage succeeding only for
      // types the decoder knows.
      if (type < 0) {
        const WireType* t = dec_.Find(-type);
        line.update(Definition(-type, *t));
        Note(in_.data() + dec_.messageStart(), 0,
             "definition of " + Named(-type, t) + " (" + KindName(t->kind) + "), " +
                 std::to_string(size) + " bytes");
        emit(std::move(line));
        continue;
      }
      const WireType* t = dec_.Find(type);
      line["type"] = TypeRef(type);
      Note(in_.data() + dec_.messageStart(), 0,
           "value of " + Named(type, t) + ", " + std::to_string(size) + " bytes");
      path_.push_back("value");
      const char* at = r_.pos();
      // A record starts straight with its field deltas, whereas other values have a 0 in front.
      // Moving at past that 0 keeps it out of the value's own note.
      if (t->kind != WireType::kRecord) {
        uint64_t zero;
        if (!r_.Uint(&zero) || zero != 0)
          return Malformed("a value other than a record lacks its 0");
        Note(at, 1, "(not a record)");
        at = r_.pos();
      }
      Json value;
      // The empty label, with start at the current position, lets Composite recognise the
      // outermost record.
      RETURN_IF_ERROR(Value(type, 0, &value, at, ""));
      path_.pop_back();
      line["value"] = std::move(value);
      emit(std::move(line));
      // The value has already been emitted by now, so a caller can receive it and still get an
      // error status from Finish.
      return dec_.Finish();
    }
  }

  static Status Truncated() { return Malformed("truncated"); }

  // Notes the bytes from start to where reading is now.
  void Note(const char* start, int depth, std::string text) {
    if (!notes_) return;
    // Offsets are pointer differences, so start must point into the stream that in_ views.
    notes_->push_back({static_cast<size_t>(start - in_.data()),
                       static_cast<size_t>(r_.pos() ? r_.pos() - start : 0), depth,
                       std::move(text)});
  }

  // Reads one value of the given type into *out. start is where the bytes
  // that announce it began (its field delta), label what the listing calls it.
  Status Value(int64_t type, int depth, Json* out, const char* start, const std::string& label) {
    // This bounds the recursion through Composite, List and Record; a type may refer to itself, so
    // definitions alone set no limit.
    if (depth > internal::kMaxDepth) return Malformed("values nest too deeply");
    uint64_t u;
    std::string_view s;
    switch (type) {
      case internal::kTypeBool:
        if (!r_.Uint(&u)) return Truncated();
        if (u > 1) return Malformed("a boolean is neither 0 nor 1");
        *out = u == 1;
        break;
      case internal::kTypeInt: {
        int64_t i;
        if (!r_.Int(&i)) return Truncated();
        *out = i;
        break;
      }
      case internal::kTypeUint:
        if (!r_.Uint(&u)) return Truncated();
        *out = u;
        break;
      case internal::kTypeFloat:
        if (!r_.Uint(&u)) return Truncated();
        *out = FloatOf(u);
        break;
      case internal::kTypeComplex: {
        uint64_t im;
        if (!r_.Uint(&u) || !r_.Uint(&im)) return Truncated();
        *out = Json::array({FloatOf(u), FloatOf(im)});
        break;
      }
      case internal::kTypeBytes:
        if (!r_.Bytes(&s)) return Truncated();
        *out = internal::HexOf(s);
        break;
      case internal::kTypeText:
        if (!r_.Bytes(&s)) return Truncated();
        *out = internal::TextJson(s);
        break;
      case internal::kTypeInterface:
        return Malformed("interface values are not supported");
      default:
        return Composite(type, depth, out, start, label);
    }
    // Only predefined types get here. Composite ones write their own notes, since their parts need
    // separate lines.
    if (notes_) {
      // The replace handler substitutes invalid UTF-8, where the default one would throw.
      std::string shown = out->dump(-1, ' ', false, Json::error_handler_t::replace);
      if (shown.size() > 60) shown = shown.substr(0, 56) + "...";
      Note(start, depth, label + TypeRef(type) + " " + shown);
    }
    return Status();
  }

  Status Composite(int64_t type, int depth, Json* out, const char* start,
                   const std::string& label) {
    const WireType* t = dec_.Find(type);
    // Type numbers come from the input, so a field or element may name one that nobody defined.
    if (!t) return Malformed("type " + std::to_string(type) + " is not defined");
    std::string_view s;
    switch (t->kind) {
      case WireType::kRecord:
        // The value message's header already named the outermost record.
        if (!label.empty() || start != r_.pos()) Note(start, depth, label + Named(type, t));
        return Record(*t, type, depth, out);
      case WireType::kList:
      case WireType::kArray:
      case WireType::kMap:
        return List(*t, type, depth, out, start, label);
      case WireType::kCustom:
        if (!r_.Bytes(&s)) return Truncated();
        *out = internal::HexOf(s);
        Note(start, depth, label + Named(type, t) + " (custom)");
        return Status();
    }
    return Malformed("a type of an unknown form");
  }

  // The path stays as it is on a failure: it then names the failed value.
  Status List(const WireType& t, int64_t type, int depth, Json* out, const char* start,
              const std::string& label) {
    uint64_t n;
    if (!r_.Uint(&n)) return Truncated();
    if (n > r_.left()) return Truncated();  // every element takes a byte at least
    // Written before the loop because a note extends to the current reading position; this one
    // covers just the count, and the elements add theirs.
    Note(start, depth,
         label + Named(type, &t) + ", " + std::to_string(n) + (n == 1 ? " element" : " elements"));
    *out = Json::array();
    for (uint64_t i = 0; i < n; ++i) {
      std::string index = "[" + std::to_string(i) + "]";
      path_.push_back(index);
      Json e;
      // For a map n counts pairs, each a key followed by its value. Both are read under the same
      // index, so a failure in either reports the same path.
      RETURN_IF_ERROR(Value(t.kind == WireType::kMap ? t.key : t.elem, depth + 1, &e, r_.pos(),
                            notes_ ? index + " " : ""));
      if (t.kind == WireType::kMap) {
        Json v;
        RETURN_IF_ERROR(Value(t.elem, depth + 1, &v, r_.pos(), notes_ ? index + " value " : ""));
        // Pairs become two-element arrays because JSON object keys can only be strings, while map
        // keys may have another type.
        e = Json::array({std::move(e), std::move(v)});
      }
      path_.pop_back();
      out->push_back(std::move(e));
    }
    return Status();
  }

  Status Record(const WireType& t, int64_t type, int depth, Json* out) {
    *out = Json::object();
    // Deltas count from the field before the first: deltas 1 and 2 select fields 0 and 2. Fields
    // that were not sent are absent from the JSON.
    int64_t field = -1;
    for (;;) {
      const char* start = r_.pos();
      uint64_t d;
      if (!r_.Uint(&d)) return Truncated();
      if (d == 0) {
        Note(start, depth + 1, "end of " + Named(type, &t));
        return Status();
      }
      // Compares with the number of fields remaining before adding, so a huge delta cannot
      // overflow field. With two fields and field at 0, only a delta of 1 passes; a record without
      // fields accepts none.
      if (d > static_cast<uint64_t>(static_cast<int64_t>(t.fields.size()) - 1 - field))
        return Malformed("a field delta runs past the last field");
      field += static_cast<int64_t>(d);
      const auto& f = t.fields[static_cast<size_t>(field)];
      // Keys are shown as JSON text; a name that is not UTF-8 shows in hex.
      std::string key = internal::IsUtf8(f.name) ? f.name : "hex:" + internal::HexOf(f.name);
      path_.push_back("." + key);
      Json v;
      // start is where the delta began, so a field's note includes its delta bytes.
      RETURN_IF_ERROR(Value(f.type, depth + 1, &v, start,
                            notes_ ? key + " (field " + std::to_string(field) + "): " : ""));
      // Deltas move forward only, so a repeat means two fields of the definition share a key.
      // Checking before the pop keeps that field in the reported path.
      if (out->contains(key))
        return Malformed("type " + std::to_string(type) + " names field " + key + " twice");
      path_.pop_back();
      (*out)[key] = std::move(v);
    }
  }

  std::string_view in_;
  // Must stay declared before r_, which is bound through it; members are initialised in
  // declaration order.
  internal::Decoder dec_;
  internal::Reader& r_;
  std::vector<ByteNote>* notes_;   // null when no listing is wanted
  std::vector<std::string> path_;  // of the value being read
};

}  // namespace

// Gives, for example, "at byte 40 (message at byte 30, value.Label): truncated". The message start
// is left out when it equals the stopping offset.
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
  return Dumper(stream, nullptr).Run(emit);
}

// The listing is written on failure too: the notes gathered so far, then a "stopped" line. The
// JSON is discarded.
DumpStop ListBytes(std::string_view stream, std::string* out) {
  std::vector<ByteNote> notes;
  DumpStop stop = Dumper(stream, &notes).Run([](Json) {});
  *out = FormatNotes(stream, notes);
  if (!stop.status.ok()) {
    char at[32];
    // 10 columns of offset and 25 spaces line the message up with the notes' text.
    std::snprintf(at, sizeof at, "%8zu  ", stop.at);
    *out += std::string(at) + std::string(3 * kNoteBytes + 1, ' ') + "stopped: " +
            stop.status.message() + "\n";
  }
  return stop;
}

// Unlike the other two entry points, returns nothing partial: on failure the caller gets only the
// status.
Result<Json> DumpStream(std::string_view stream) {
  Json out = Json::object();
  out["definitions"] = Json::array();
  DumpStop stop = DumpMessages(stream, [&](Json m) {
    m.erase("at");
    m.erase("size");
    // Only definitions carry the "define" key; the remaining message is the single value.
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
