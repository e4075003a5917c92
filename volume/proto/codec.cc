/*
 * Implements the part of decoding that does not depend on the local C++ types. Messages are taken
 * one at a time: definitions go into the table of sent types, and the value message is left in r_
 * for the templated code to read. That code calls back here to match a sent record's fields with
 * local ones by name and to pass over values no local field wants. The definitions must therefore
 * be read, and their references checked, before a value is touched; Finish comes last.
 */
#include "volume/proto/codec.h"

#include <string>

namespace vantrel::proto::internal {
namespace {

constexpr size_t kMaxFields = 4096;  // fields of one sent record definition

// Moves the field index *f on by the delta d; false when that passes last.
// Deltas are untrusted 64-bit values: compared, never added blindly.
bool Advance(int64_t* f, uint64_t d, int64_t last) {
  // The callers start *f at -1 and pass last >= -1, so the subtraction cannot go negative. With *f
  // = -1 and last = 1, a delta of 2 lands on 1 while 3 is refused; with no fields, last is -1 and
  // each nonzero delta fails.
  if (d > static_cast<uint64_t>(last - *f)) return false;
  *f += static_cast<int64_t>(d);
  return true;
}

// A reference a definition may make: a plain type or a defined one.
bool IsPlainType(int64_t n) { return n >= kTypeBool && n <= kTypeInterface; }

}  // namespace

Status Malformed(std::string_view what) {
  return Status::Error("record stream: " + std::string(what));
}

Status Decoder::Truncated() { return Malformed("truncated"); }

Status Decoder::KindMismatch(int64_t sent, std::string_view want) {
  return Malformed("type " + std::to_string(sent) + " sent where a " + std::string(want) +
                   " is expected");
}

Status Decoder::NextValueMessage(int64_t* id) {
  for (;;) {
    int64_t type;
    RETURN_IF_ERROR(NextMessage(&type));
    // Definitions come back as negative numbers and 0 is refused by NextMessage, so a positive
    // number marks the value message.
    if (type > 0) {
      *id = type;
      return Status();
    }
  }
}

Status Decoder::NextMessage(int64_t* type) {
  start_ = pos_;
  // An empty reader makes offset() fall back to pos_ should the length prefix itself be
  // unreadable.
  r_ = Reader();
  Reader outer(in_.substr(pos_));
  if (outer.done()) return Malformed("the stream holds no value");
  uint64_t count;
  if (!outer.Uint(&count)) return Truncated();
  size_t head = in_.size() - pos_ - outer.left();
  if (count == 0) return Malformed("an empty message");
  if (count > outer.left())
    return Malformed("truncated: a message of " + std::to_string(count) + " bytes where " +
                     std::to_string(outer.left()) + " are left");
  // r_ sees this message's body alone, so a bad length inside it cannot reach into the next
  // message.
  r_ = Reader(in_.substr(pos_ + head, count));
  pos_ += head + count;
  if (!r_.Int(type)) return Truncated();
  if (*type < 0) {
    // The smallest 64-bit number has no positive counterpart, so negating it would overflow.
    if (*type == std::numeric_limits<int64_t>::min()) return Malformed("a bad type number");
    return ReadDefinition(-*type);
  }
  if (*type < kFirstUserType) {
    // A plain value at the top level: nothing of this system sends one.
    return Malformed("a plain value at the top of a stream");
  }
  if (!Find(*type)) return Malformed("type " + std::to_string(*type) + " is not defined");
  return CheckReferences();
}

Status Decoder::Finish() {
  if (!r_.done()) return Malformed("bytes left over in the value message");
  if (pos_ != in_.size()) return Malformed("bytes left over after the value");
  return Status();
}

// The type description is itself a record of fixed shape; it is read by hand.
Status Decoder::ReadDefinition(int64_t id) {
  if (id < kFirstUserType) return Malformed("a definition of a reserved type number");
  // The emplace below would silently keep the first definition, so a repeat is an error.
  if (Find(id)) return Malformed("type " + std::to_string(id) + " is defined twice");
  WireType t;
  auto readCommon = [&]() -> Status {
    int64_t f = -1;
    for (;;) {
      uint64_t d;
      if (!r_.Uint(&d)) return Truncated();
      if (d == 0) return Status();
      if (!Advance(&f, d, 1)) return Malformed("a bad common part of a type definition");
      if (f == 0) {
        std::string_view s;
        if (!r_.Bytes(&s)) return Truncated();
        t.name.assign(s);
      } else if (f == 1) {
        int64_t ignored;  // the number being defined; the message already says it
        if (!r_.Int(&ignored)) return Truncated();
      } else {
        return Malformed("a bad common part of a type definition");
      }
    }
  };
  // Reads a record of (common part, numbers...): slices, arrays and maps.
  auto readNumbers = [&](int64_t* a, int64_t* b) -> Status {
    int64_t f = -1;
    for (;;) {
      uint64_t d;
      if (!r_.Uint(&d)) return Truncated();
      if (d == 0) return Status();
      // Without b, as for a list, field 2 is out of range. A map passes both: field 1 is its key
      // type, field 2 its element type.
      if (!Advance(&f, d, b ? 2 : 1)) return Malformed("a bad type definition");
      if (f == 0) {
        RETURN_IF_ERROR(readCommon());
      } else if (f == 1 || f == 2) {
        int64_t v;
        if (!r_.Int(&v)) return Truncated();
        if (f == 1) *a = v;
        else if (b) *b = v;
      } else {
        return Malformed("a bad type definition");
      }
    }
  };
  auto readRecord = [&]() -> Status {
    int64_t f = -1;
    for (;;) {
      uint64_t d;
      if (!r_.Uint(&d)) return Truncated();
      if (d == 0) return Status();
      if (!Advance(&f, d, 1)) return Malformed("a bad record definition");
      if (f == 0) {
        RETURN_IF_ERROR(readCommon());
      } else if (f == 1) {
        uint64_t n;
        if (!r_.Uint(&n)) return Truncated();
        // Each field definition takes at least its closing 0 byte, so a count above the bytes left
        // cannot be true; checking first keeps resize from allocating on the sender's word.
        if (n > r_.left() || n > kMaxFields) return Truncated();
        t.fields.resize(static_cast<size_t>(n));
        for (auto& field : t.fields) {
          int64_t g = -1;
          for (;;) {
            uint64_t e;
            if (!r_.Uint(&e)) return Truncated();
            // A field may end without a type; it then keeps 0, which CheckReferences refuses.
            if (e == 0) break;
            if (!Advance(&g, e, 1)) return Malformed("a bad field definition");
            if (g == 0) {
              std::string_view s;
              if (!r_.Bytes(&s)) return Truncated();
              field.name.assign(s);
            } else if (g == 1) {
              if (!r_.Int(&field.type)) return Truncated();
            } else {
              return Malformed("a bad field definition");
            }
          }
        }
      } else {
        return Malformed("a bad record definition");
      }
    }
  };

  int64_t f = -1;
  int kinds = 0;
  for (;;) {
    uint64_t d;
    if (!r_.Uint(&d)) return Truncated();
    if (d == 0) break;
    // The delta picks the form: from -1, a delta of 2 gives 1, a list, and 3 gives 2, a record.
    if (!Advance(&f, d, 6)) return Malformed("a type description of an unknown form");
    ++kinds;
    switch (f) {
      case 0: {
        // The array length is read and dropped, since Skip and List go by the count sent with each
        // value.
        int64_t len = 0;
        t.kind = WireType::kArray;
        RETURN_IF_ERROR(readNumbers(&t.elem, &len));
        break;
      }
      case 1:
        t.kind = WireType::kList;
        RETURN_IF_ERROR(readNumbers(&t.elem, nullptr));
        break;
      case 2:
        t.kind = WireType::kRecord;
        RETURN_IF_ERROR(readRecord());
        break;
      case 3:
        t.kind = WireType::kMap;
        RETURN_IF_ERROR(readNumbers(&t.key, &t.elem));
        break;
      case 4:
      case 5:
      case 6:
        t.kind = WireType::kCustom;
        RETURN_IF_ERROR(readCommon());
        break;
      default:
        return Malformed("a type description of an unknown form");
    }
  }
  if (kinds != 1) return Malformed("a type description must describe exactly one type");
  if (!r_.done()) return Malformed("bytes left over in a type definition");
  types_.emplace(id, std::move(t));
  order_.push_back(id);
  return Status();
}

// Definitions may name types defined after them (the outer type comes first),
// so references are checked once all definitions are in, at the value message.
Status Decoder::CheckReferences() const {
  auto check = [&](int64_t ref) -> Status {
    // Interface counts as plain here, so declaring one is allowed; Skip fails if it meets a value
    // of that type.
    if (IsPlainType(ref) || Find(ref)) return Status();
    return Malformed("type " + std::to_string(ref) + " is not defined");
  };
  for (const auto& [id, t] : types_) {
    switch (t.kind) {
      case WireType::kRecord:
        for (const auto& f : t.fields) RETURN_IF_ERROR(check(f.type));
        break;
      case WireType::kMap:
        RETURN_IF_ERROR(check(t.key));
        [[fallthrough]];
      case WireType::kList:
      case WireType::kArray:
        RETURN_IF_ERROR(check(t.elem));
        break;
      case WireType::kCustom:
        break;
    }
  }
  return Status();
}

Status Decoder::Skip(int64_t type, int depth) {
  // A type may refer to itself, directly or through others, so the input decides how deep the
  // recursion goes; this bound protects the stack.
  if (depth > kMaxDepth) return Malformed("values nest too deeply");
  uint64_t u;
  switch (type) {
    case kTypeBool:
    case kTypeInt:
    case kTypeUint:
    case kTypeFloat:
      // These four share the one-number form, so the value is passed over without checking its
      // range, such as a boolean above 1.
      return r_.Uint(&u) ? Status() : Truncated();
    case kTypeComplex:
      return r_.Uint(&u) && r_.Uint(&u) ? Status() : Truncated();
    case kTypeBytes:
    case kTypeText: {
      std::string_view s;
      return r_.Bytes(&s) ? Status() : Truncated();
    }
    case kTypeInterface:
      return Malformed("interface values are not supported");
    default:
      break;
  }
  const WireType* t = Find(type);
  if (!t) return Malformed("type " + std::to_string(type) + " is not defined");
  switch (t->kind) {
    case WireType::kRecord: {
      int64_t field = -1;
      for (;;) {
        uint64_t d;
        if (!r_.Uint(&d)) return Truncated();
        if (d == 0) return Status();
        if (!Advance(&field, d, static_cast<int64_t>(t->fields.size()) - 1))
          return Malformed("a field delta runs past the last field");
        RETURN_IF_ERROR(Skip(t->fields[static_cast<size_t>(field)].type, depth + 1));
      }
    }
    case WireType::kList:
    case WireType::kArray:
    case WireType::kMap: {
      uint64_t n;
      if (!r_.Uint(&n)) return Truncated();
      // Even an empty record takes one byte, its closing 0, so this bounds the loop by the bytes
      // present.
      if (n > r_.left()) return Truncated();
      for (uint64_t i = 0; i < n; ++i) {
        if (t->kind == WireType::kMap) RETURN_IF_ERROR(Skip(t->key, depth + 1));
        RETURN_IF_ERROR(Skip(t->elem, depth + 1));
      }
      return Status();
    }
    case WireType::kCustom: {
      std::string_view s;
      return r_.Bytes(&s) ? Status() : Truncated();
    }
  }
  return Malformed("a type of an unknown form");
}

// Builds the table saying where each sent field lands in one local record type, or finds the one
// built earlier for the same sent number and local type. PlanFor keeps the returned pointer, which
// stays valid because adding to the end of a deque does not move its elements. With sent fields a,
// b, c and local fields c, a, the table is 1, -1, 0.
Status Decoder::FindPlan(int64_t wire, const void* tag, const std::string_view* names,
                         const int* kinds, size_t n, const Plan** out) {
  for (const auto& p : plans_) {
    if (p.wire == wire && p.tag == tag) {
      *out = &p;
      return Status();
    }
  }
  const WireType* t = Find(wire);
  if (!t || t->kind != WireType::kRecord) return KindMismatch(wire, "record");
  Plan plan{wire, tag, t, std::vector<int16_t>(t->fields.size(), -1)};
  for (size_t i = 0; i < t->fields.size(); ++i) {
    const auto& f = t->fields[i];
    for (size_t j = 0; j < n; ++j) {
      if (names[j] != f.name) continue;
      // Kinds must agree; records and lists are checked again when met.
      bool ok;
      if (kinds[j] > 0) {
        // Widths are not compared: a local int32_t field needs kTypeInt just as an int64_t does,
        // and Value checks the range.
        ok = f.type == kinds[j];
      } else {
        const WireType* ft = Find(f.type);
        ok = ft && (kinds[j] == -1 ? ft->kind == WireType::kRecord
                                   : ft->kind == WireType::kList || ft->kind == WireType::kArray);
        // A plain type sent for a record or list field also leaves ft null, but that is a
        // disagreement, not an undefined type.
        if (!ft && f.type >= kFirstUserType)
          return Malformed("type " + std::to_string(f.type) + " is not defined");
      }
      if (!ok) return Malformed("field " + f.name + ": the kinds of sender and receiver disagree");
      plan.local[i] = static_cast<int16_t>(j);
      break;
    }
  }
  plans_.push_back(std::move(plan));
  *out = &plans_.back();
  return Status();
}

}  // namespace vantrel::proto::internal
