// Declarative field tables for records of the record stream encoding.
//
// A record is a plain struct whose body ends in VANTREL_RECORD, naming the
// record and listing its fields in declaration order:
//
//   struct Block {
//     uint32_t Idx = 0;
//     std::string Key;
//     int64_t Off = 0;
//     int32_t Len = 0;
//     VANTREL_RECORD(Block, VFIELD(Idx), VFIELD(Key), VFIELD(Off), VFIELD(Len))
//   };
//
// The member name is the field's name on the wire. The member's C++ type gives
// its kind: bool; signed or unsigned integers of any width; std::string (text);
// Bytes (byte string); std::vector<T> (list of T); another record; and
// std::optional<record> (a reference, not sent when absent). From this one
// table the codec derives the type definitions it sends, the encoder and the
// name-matching decoder, so adding a record is adding its table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace vantrel::proto {

// A byte string on the wire (type 5), as opposed to text (type 6).
using Bytes = std::vector<uint8_t>;

template <class C, class T>
struct FieldDef {
  std::string_view name;
  T C::*member;
  using Class = C;
  using Type = T;
};

template <class C, class T>
constexpr FieldDef<C, T> MakeField(std::string_view name, T C::*member) {
  return {name, member};
}

// True for types declared with VANTREL_RECORD.
template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::kRecordName), decltype(T::Fields())>>
    : std::true_type {};
template <class T>
inline constexpr bool kIsRecord = IsRecord<T>::value;

// A list of record types, for tools that handle records by name (the debug
// command line, the fuzz targets).
template <class... T>
struct RecordList {};

}  // namespace vantrel::proto

#define VANTREL_RECORD(Type, ...)                         \
  static constexpr std::string_view kRecordName = #Type; \
  static constexpr auto Fields() {                        \
    using Self = Type;                                    \
    return std::make_tuple(__VA_ARGS__);                  \
  }                                                       \
  bool operator==(const Type&) const = default;

#define VFIELD(member) ::vantrel::proto::MakeField(#member, &Self::member)

// A record with no fields (the request of Alloc and Bye).
#define VANTREL_EMPTY_RECORD(Type)                        \
  static constexpr std::string_view kRecordName = #Type; \
  static constexpr auto Fields() { return std::tuple<>(); } \
  bool operator==(const Type&) const = default;
