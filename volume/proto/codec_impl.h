// Internals of the record stream encoding; include codec.h instead.
//
// Wire form in brief (doc/encoding.md has the whole of it):
//   unsigned  < 128: one byte; else (256 - n) then n big-endian bytes, n = 1..8
//   signed    zig-zag: i >= 0 -> 2i, i < 0 -> 2(-i-1)+1, then as unsigned
//   record    (field delta, value)* then 0; zero fields are not sent, records are
//   message   unsigned byte count, signed type number, body
//   stream    definitions (negative numbers), then one value message
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "volume/proto/record.h"
#include "volume/util/status.h"

namespace vantrel::proto::internal {

// Type numbers of the plain types.
enum : int64_t {
  kTypeBool = 1,
  kTypeInt = 2,
  kTypeUint = 3,
  kTypeFloat = 4,
  kTypeBytes = 5,
  kTypeText = 6,
  kTypeComplex = 7,
  kTypeInterface = 8,
  kFirstUserType = 65,
};

// Deepest nesting of records and lists the decoder follows.
inline constexpr int kMaxDepth = 64;

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {
  using Elem = E;
};

template <class T>
constexpr bool kIsBool = std::is_same_v<T, bool>;
template <class T>
constexpr bool kIsSigned = std::is_integral_v<T> && std::is_signed_v<T> && !kIsBool<T>;
template <class T>
constexpr bool kIsUnsigned = std::is_integral_v<T> && std::is_unsigned_v<T> && !kIsBool<T>;
template <class T>
constexpr bool kIsText = std::is_same_v<T, std::string>;
template <class T>
constexpr bool kIsBytes = std::is_same_v<T, Bytes>;
template <class T>
constexpr bool kIsList = IsVector<T>::value && !kIsBytes<T>;
template <class T>
constexpr bool kIsPlain =
    kIsBool<T> || kIsSigned<T> || kIsUnsigned<T> || kIsText<T> || kIsBytes<T>;

// True when a field holding v is not sent.
template <class T>
bool IsZero(const T& v) {
  if constexpr (kIsBool<T>) return !v;
  else if constexpr (kIsSigned<T> || kIsUnsigned<T>) return v == 0;
  else if constexpr (kIsText<T> || kIsBytes<T> || kIsList<T>) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else return false;  // a record-typed field is always sent
}

// A unique address per C++ type: the key of a type in one stream's id table.
template <class T>
inline constexpr char kTypeTag = 0;

template <class T>
constexpr int64_t PlainTypeNumber() {
  if constexpr (kIsBool<T>) return kTypeBool;
  if constexpr (kIsSigned<T>) return kTypeInt;
  if constexpr (kIsUnsigned<T>) return kTypeUint;
  if constexpr (kIsText<T>) return kTypeText;
  if constexpr (kIsBytes<T>) return kTypeBytes;
  return 0;
}

template <class T>
constexpr size_t FieldCount() {
  return std::tuple_size_v<decltype(T::Fields())>;
}

template <class T, size_t I>
using FieldType =
    typename std::tuple_element_t<I, decltype(T::Fields())>::Type;

// The informational name sent in a type definition.
template <class T>
const std::string& WireName() {
  static const std::string name = [] {
    if constexpr (kIsRecord<T>) {
      return std::string(T::kRecordName);
    } else if constexpr (kIsList<T>) {
      using E = typename IsVector<T>::Elem;
      if constexpr (kIsBool<E>) return std::string("[]bool");
      else if constexpr (kIsSigned<E>) return std::string("[]int");
      else if constexpr (kIsUnsigned<E>) return std::string("[]uint");
      else if constexpr (kIsText<E>) return std::string("[]string");
      else if constexpr (kIsBytes<E>) return std::string("[][]byte");
      else return "[]" + WireName<E>();
    } else {
      return std::string();
    }
  }();
  return name;
}

// ---------------------------------------------------------------- writing

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void Uint(uint64_t v) {
    if (v < 128) {
      out_->push_back(static_cast<char>(v));
      return;
    }
    char buf[9];
    int n = 0;
    for (uint64_t x = v; x != 0; x >>= 8) ++n;
    buf[0] = static_cast<char>(256 - n);
    for (int i = 0; i < n; ++i) buf[1 + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
    out_->append(buf, static_cast<size_t>(n) + 1);
  }
  void Int(int64_t v) {
    uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
    Uint(u);
  }
  void Str(std::string_view s) {
    Uint(s.size());
    out_->append(s.data(), s.size());
  }
  void Raw(const void* p, size_t n) { out_->append(static_cast<const char*>(p), n); }

  // Messages are framed by their byte count, known only at the end: the body
  // is written after a 9-byte gap that EndMessage closes.
  size_t BeginMessage() {
    size_t at = out_->size();
    out_->append(9, '\0');
    return at;
  }
  void EndMessage(size_t at) {
    uint64_t n = out_->size() - at - 9;
    std::string len;
    Writer(&len).Uint(n);
    size_t gap = 9 - len.size();
    std::memcpy(out_->data() + at + gap, len.data(), len.size());
    out_->erase(at, gap);
  }

 private:
  std::string* out_;
};

class Encoder {
 public:
  explicit Encoder(std::string* out) : w_(out) {}

  template <class T>
  void Stream(const T& v) {
    static_assert(kIsRecord<T> || kIsList<T>, "a stream holds a record or a list");
    const bool first = order_.empty();
    Assign<T>();
    if (first) {
      // The definitions a stream of T begins with depend on T alone: they are
      // made once and copied, which halves the cost of a small record.
      static const std::string defs = [] {
        std::string d;
        Encoder e(&d);
        e.Assign<T>();
        for (auto& def : e.order_) (e.*def.emit)();
        return d;
      }();
      w_.Raw(defs.data(), defs.size());
    } else {
      for (auto& def : order_) (this->*def.emit)();
    }
    size_t at = w_.BeginMessage();
    w_.Int(IdOf<T>());
    if constexpr (!kIsRecord<T>) w_.Uint(0);  // a value other than a record: delta 0 first
    Value(v);
    w_.EndMessage(at);
  }

 private:
  struct Def {
    const void* tag;
    int64_t id;
    void (Encoder::*emit)();
  };

  template <class T>
  int64_t IdOf() const {
    if constexpr (IsOptional<T>::value) {
      return IdOf<typename IsOptional<T>::Elem>();
    } else if constexpr (kIsPlain<T>) {
      return PlainTypeNumber<T>();
    } else {
      for (const auto& d : order_)
        if (d.tag == &kTypeTag<T>) return d.id;
      return 0;  // unreachable: Assign runs first
    }
  }

  // Numbers T and every type it reaches, depth first, outer type first.
  template <class T>
  void Assign() {
    if constexpr (IsOptional<T>::value) {
      Assign<typename IsOptional<T>::Elem>();
    } else if constexpr (kIsPlain<T>) {
      return;
    } else {
      for (const auto& d : order_)
        if (d.tag == &kTypeTag<T>) return;
      order_.push_back(Def{&kTypeTag<T>, next_++, &Encoder::Emit<T>});
      if constexpr (kIsList<T>) {
        Assign<typename IsVector<T>::Elem>();
      } else {
        AssignFields<T>(std::make_index_sequence<FieldCount<T>()>{});
      }
    }
  }
  template <class T, size_t... I>
  void AssignFields(std::index_sequence<I...>) {
    (Assign<FieldType<T, I>>(), ...);
  }

  template <class T>
  void Emit() {
    size_t at = w_.BeginMessage();
    int64_t id = IdOf<T>();
    w_.Int(-id);
    if constexpr (kIsList<T>) {
      w_.Uint(2);  // list definition is field 1 of the type description
      Common(WireName<T>(), id);
      w_.Uint(1);
      w_.Int(IdOf<typename IsVector<T>::Elem>());
      w_.Uint(0);
    } else {
      w_.Uint(3);  // record definition is field 2
      Common(WireName<T>(), id);
      constexpr size_t n = FieldCount<T>();
      if constexpr (n > 0) {
        w_.Uint(1);
        w_.Uint(n);
        EmitFields<T>(std::make_index_sequence<n>{});
      }
      w_.Uint(0);
    }
    w_.Uint(0);
    w_.EndMessage(at);
  }
  template <class T, size_t... I>
  void EmitFields(std::index_sequence<I...>) {
    [[maybe_unused]] constexpr auto fields = T::Fields();
    ((w_.Uint(1), w_.Str(std::get<I>(fields).name), w_.Uint(1),
      w_.Int(IdOf<FieldType<T, I>>()), w_.Uint(0)),
     ...);
  }
  void Common(const std::string& name, int64_t id) {
    w_.Uint(1);  // the common part, a record field: always sent
    if (!name.empty()) {
      w_.Uint(1);
      w_.Str(name);
      w_.Uint(1);
    } else {
      w_.Uint(2);
    }
    w_.Int(id);
    w_.Uint(0);
  }

  template <class T>
  void Value(const T& v) {
    if constexpr (kIsBool<T>) {
      w_.Uint(v ? 1 : 0);
    } else if constexpr (kIsSigned<T>) {
      w_.Int(static_cast<int64_t>(v));
    } else if constexpr (kIsUnsigned<T>) {
      w_.Uint(static_cast<uint64_t>(v));
    } else if constexpr (kIsText<T>) {
      w_.Str(v);
    } else if constexpr (kIsBytes<T>) {
      w_.Uint(v.size());
      w_.Raw(v.data(), v.size());
    } else if constexpr (kIsList<T>) {
      w_.Uint(v.size());
      for (const auto& e : v) Value(e);
    } else if constexpr (IsOptional<T>::value) {
      Value(*v);
    } else {
      static_assert(kIsRecord<T>, "unsupported field type");
      int64_t last = -1;
      RecordFields(v, last, std::make_index_sequence<FieldCount<T>()>{});
      w_.Uint(0);
    }
  }
  template <class T, size_t... I>
  void RecordFields(const T& v, int64_t& last, std::index_sequence<I...>) {
    [[maybe_unused]] constexpr auto fields = T::Fields();
    (
        [&] {
          const auto& m = v.*(std::get<I>(fields).member);
          if (IsZero(m)) return;
          w_.Uint(static_cast<uint64_t>(static_cast<int64_t>(I) - last));
          last = static_cast<int64_t>(I);
          Value(m);
        }(),
        ...);
  }

  Writer w_;
  std::vector<Def> order_;
  int64_t next_ = kFirstUserType;
};

// ---------------------------------------------------------------- reading

// A type as the sender described it.
struct WireType {
  enum Kind : uint8_t { kRecord, kList, kArray, kMap, kCustom } kind = kRecord;
  std::string name;
  int64_t elem = 0;  // list, array, map element
  int64_t key = 0;   // map key
  struct Field {
    std::string name;
    int64_t type = 0;
  };
  std::vector<Field> fields;
};

// Bounds-checked reading of one message's bytes.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool done() const { return p_ == end_; }
  // Where the next read begins. A failed read leaves it where it was, so that
  // it points at the value that could not be read.
  const char* pos() const { return p_; }

  // Most numbers on the wire (deltas, lengths, small values) are one byte:
  // that path is kept inline, the rest is out of line.
  [[gnu::always_inline]] bool Uint(uint64_t* v) {
    if (p_ != end_ && static_cast<uint8_t>(*p_) < 128) {
      *v = static_cast<uint8_t>(*p_++);
      return true;
    }
    return LongUint(v);
  }
  [[gnu::noinline]] bool LongUint(uint64_t* v) {
    if (p_ == end_) return false;
    uint8_t b = static_cast<uint8_t>(*p_);
    size_t n = 256 - b;
    if (n > 8 || n > left() - 1) return false;
    uint64_t x = 0;
    if (left() > 8) {
      // Times and versions are eight bytes: one load, not a loop.
      std::memcpy(&x, p_ + 1, 8);
      x = __builtin_bswap64(x) >> (64 - 8 * n);
    } else {
      for (size_t i = 1; i <= n; ++i) x = (x << 8) | static_cast<uint8_t>(p_[i]);
    }
    p_ += n + 1;
    *v = x;
    return true;
  }
  bool Int(int64_t* v) {
    uint64_t u;
    if (!Uint(&u)) return false;
    *v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }
  bool Bytes(std::string_view* s) {
    const char* start = p_;
    uint64_t n;
    if (!Uint(&n)) return false;
    if (n > left()) {
      p_ = start;
      return false;
    }
    *s = std::string_view(p_, n);
    p_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (n > left()) return false;
    p_ += n;
    return true;
  }

 private:
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

Status Malformed(std::string_view what);

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  template <class T>
  Status Stream(T* out) {
    static_assert(kIsRecord<T> || kIsList<T>, "a stream holds a record or a list");
    int64_t id;
    RETURN_IF_ERROR(NextValueMessage(&id));
    if constexpr (kIsRecord<T>) {
      RETURN_IF_ERROR(DecodeRecord(out, id, 0));
    } else {
      uint64_t zero;
      if (!r_.Uint(&zero) || zero != 0) return Malformed("a value other than a record lacks its 0");
      RETURN_IF_ERROR(Value(out, id, 0));
    }
    return Finish();
  }

  // Reads definition messages up to the value message and returns its type
  // number; r_ then holds the rest of that message.
  Status NextValueMessage(int64_t* id);
  // Reads one message. A definition is read whole and *type is the negated
  // number it defines; for the value message *type is its number and r_
  // holds the rest of it (the body), checked for undefined references.
  Status NextMessage(int64_t* type);
  // Where the current message begins in the stream, and where reading is:
  // after a failure, the value that could not be read.
  size_t messageStart() const { return start_; }
  size_t offset() const {
    return r_.pos() ? static_cast<size_t>(r_.pos() - in_.data()) : pos_;
  }
  // Fails unless the value message and the stream were consumed exactly.
  Status Finish();

  const WireType* Find(int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }
  // The numbers defined so far, in the order of their definitions.
  const std::vector<int64_t>& defined() const { return order_; }
  Status Skip(int64_t type, int depth);
  Reader& reader() { return r_; }

  template <class T>
  Status Value(T* v, int64_t type, int depth) {
    if constexpr (kIsBool<T>) {
      if (type != kTypeBool) return KindMismatch(type, "boolean");
      uint64_t u;
      if (!r_.Uint(&u)) return Truncated();
      if (u > 1) return Malformed("a boolean is neither 0 nor 1");
      *v = u == 1;
    } else if constexpr (kIsUnsigned<T>) {
      if (type != kTypeUint) return KindMismatch(type, "unsigned integer");
      uint64_t u;
      if (!r_.Uint(&u)) return Truncated();
      if (u > std::numeric_limits<T>::max()) return Malformed("an unsigned integer does not fit its field");
      *v = static_cast<T>(u);
    } else if constexpr (kIsSigned<T>) {
      if (type != kTypeInt) return KindMismatch(type, "signed integer");
      int64_t i;
      if (!r_.Int(&i)) return Truncated();
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return Malformed("a signed integer does not fit its field");
      *v = static_cast<T>(i);
    } else if constexpr (kIsText<T>) {
      if (type != kTypeText) return KindMismatch(type, "text");
      std::string_view s;
      if (!r_.Bytes(&s)) return Truncated();
      v->assign(s.data(), s.size());
    } else if constexpr (kIsBytes<T>) {
      if (type != kTypeBytes) return KindMismatch(type, "byte string");
      std::string_view s;
      if (!r_.Bytes(&s)) return Truncated();
      v->assign(s.begin(), s.end());
    } else if constexpr (kIsList<T>) {
      return List(v, type, depth);
    } else if constexpr (IsOptional<T>::value) {
      v->emplace();
      return Value(&**v, type, depth);
    } else {
      return DecodeRecord(v, type, depth);
    }
    return Status();
  }

 private:
  // How the fields of one sent record type land in one local record type:
  // local[i] is the local field index of sent field i, or -1 to skip it.
  struct Plan {
    int64_t wire;
    const void* tag;
    const WireType* type;
    std::vector<int16_t> local;
  };
  using FieldFn = Status (*)(Decoder&, void*, int64_t, int);

  template <class T, size_t I>
  static Status DecodeField(Decoder& d, void* rec, int64_t type, int depth) {
    constexpr auto f = std::get<I>(T::Fields());
    return d.Value(&(static_cast<T*>(rec)->*(f.member)), type, depth);
  }
  template <class T, size_t... I>
  static constexpr std::array<FieldFn, sizeof...(I)> FieldFns(std::index_sequence<I...>) {
    return {&DecodeField<T, I>...};
  }
  template <class T, size_t... I>
  static constexpr std::array<std::string_view, sizeof...(I)> FieldNames(
      std::index_sequence<I...>) {
    [[maybe_unused]] constexpr auto fields = T::Fields();
    return {std::get<I>(fields).name...};
  }
  template <class T, size_t... I>
  static constexpr std::array<int, sizeof...(I)> FieldKinds(std::index_sequence<I...>) {
    return {LocalKind<FieldType<T, I>>()...};
  }
  // The sent type number a local field needs: a plain number, or -1 for "any
  // record", -2 for "any list".
  template <class T>
  static constexpr int LocalKind() {
    if constexpr (kIsPlain<T>) return static_cast<int>(PlainTypeNumber<T>());
    else if constexpr (kIsList<T>) return -2;
    else return -1;
  }

  // Plans are looked up once per nested record and per list; a small
  // direct-mapped cache in front of the search keeps that off the profile.
  Status PlanFor(int64_t wire, const void* tag, const std::string_view* names, const int* kinds,
                 size_t n, const Plan** out) {
    const Plan*& hot = hotPlans_[(static_cast<uint64_t>(wire) * 31 +
                                  (reinterpret_cast<uintptr_t>(tag) >> 3)) % kHot];
    if (hot && hot->wire == wire && hot->tag == tag) {
      *out = hot;
      return Status();
    }
    RETURN_IF_ERROR(FindPlan(wire, tag, names, kinds, n, out));
    hot = *out;
    return Status();
  }
  Status FindPlan(int64_t wire, const void* tag, const std::string_view* names, const int* kinds,
                  size_t n, const Plan** out);
  const WireType* FindCached(int64_t id) {
    auto& hot = hotTypes_[static_cast<uint64_t>(id) % kHot];
    if (hot.second && hot.first == id) return hot.second;
    const WireType* t = Find(id);
    if (t) hot = {id, t};
    return t;
  }

  template <class T>
  Status DecodeRecord(T* out, int64_t type, int depth) {
    constexpr size_t n = FieldCount<T>();
    static constexpr auto names = FieldNames<T>(std::make_index_sequence<n>{});
    static constexpr auto kinds = FieldKinds<T>(std::make_index_sequence<n>{});
    const Plan* plan;
    RETURN_IF_ERROR(PlanFor(type, &kTypeTag<T>, names.data(), kinds.data(), n, &plan));
    return RecordWithPlan(out, *plan, depth);
  }

  template <class T>
  Status RecordWithPlan(T* out, const Plan& plan, int depth) {
    constexpr size_t n = FieldCount<T>();
    static constexpr auto fns = FieldFns<T>(std::make_index_sequence<n>{});
    if (depth > kMaxDepth) return Malformed("records nest too deeply");
    const auto& sent = plan.type->fields;
    int64_t field = -1;
    for (;;) {
      uint64_t delta;
      if (!r_.Uint(&delta)) return Truncated();
      if (delta == 0) return Status();
      if (delta > sent.size() || static_cast<int64_t>(delta) > static_cast<int64_t>(sent.size()) - 1 - field)
        return Malformed("a field delta runs past the last field");
      field += static_cast<int64_t>(delta);
      int local = plan.local[static_cast<size_t>(field)];
      int64_t ftype = sent[static_cast<size_t>(field)].type;
      if (local >= 0) {
        if constexpr (n > 0) {
          Status st = fns[static_cast<size_t>(local)](*this, out, ftype, depth + 1);
          if (!st.ok()) return st;
        }
      } else {
        RETURN_IF_ERROR(Skip(ftype, depth + 1));
      }
    }
  }

  template <class E>
  Status List(std::vector<E>* v, int64_t type, int depth) {
    if (depth > kMaxDepth) return Malformed("lists nest too deeply");
    const WireType* wt = FindCached(type);
    if (!wt || (wt->kind != WireType::kList && wt->kind != WireType::kArray))
      return KindMismatch(type, "list");
    uint64_t count;
    if (!r_.Uint(&count)) return Truncated();
    // Every element takes at least one byte: a count above the bytes left is a lie.
    if (count > r_.left()) return Truncated();
    v->resize(static_cast<size_t>(count));
    if constexpr (kIsRecord<E>) {
      constexpr size_t n = FieldCount<E>();
      static constexpr auto names = FieldNames<E>(std::make_index_sequence<n>{});
      static constexpr auto kinds = FieldKinds<E>(std::make_index_sequence<n>{});
      const Plan* plan;
      RETURN_IF_ERROR(PlanFor(wt->elem, &kTypeTag<E>, names.data(), kinds.data(), n, &plan));
      for (auto& e : *v) RETURN_IF_ERROR(RecordWithPlan(&e, *plan, depth + 1));
    } else {
      for (auto& e : *v) RETURN_IF_ERROR(Value(&e, wt->elem, depth + 1));
    }
    return Status();
  }

  Status ReadDefinition(int64_t id);
  Status CheckReferences() const;
  Status KindMismatch(int64_t sent, std::string_view want);
  static Status Truncated();

  std::string_view in_;
  size_t pos_ = 0;    // in in_, after the last message read
  size_t start_ = 0;  // in in_, where the current message begins
  Reader r_;        // the current message
  // Looked up once per list and per new plan; a hash map keeps a stream of
  // many definitions linear. Its nodes do not move, so WireType pointers stay valid.
  std::unordered_map<int64_t, WireType> types_;
  std::vector<int64_t> order_;  // the keys of types_ in definition order
  std::deque<Plan> plans_;
  static constexpr size_t kHot = 16;
  std::array<const Plan*, kHot> hotPlans_{};
  std::array<std::pair<int64_t, const WireType*>, kHot> hotTypes_{};
};

}  // namespace vantrel::proto::internal
