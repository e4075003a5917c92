/*
 * Checks the JSON form of records in three ways: there and back through ToJson and FromJson,
 * against the value DumpStream shows for the encoded stream, and through EncodeJson by record
 * name. Filler builds the samples from the field tables, so the first test covers whatever
 * ServiceRecords lists. The table tests pin exact text and error paths, which a round trip alone
 * would miss if both directions changed together.
 */
#include "volume/proto/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "volume/proto/codec.h"
#include "volume/proto/dump.h"
#include "volume/proto/records.h"

namespace vantrel::proto {
namespace {

// Fills every field of a record with a value of its own, derived from its
// field table: a sample that covers each field of each record with no code
// per record. Lists get two elements, so list types are exercised too.
class Filler {
 public:
  template <class T>
  void Fill(T* v) {
    // Counts every call, nested ones and the record itself included, so neighbouring fields get
    // different numbers and a swapped pair of integers shows up. The bool branch must come before
    // the integral one, because bool is an integral type too.
    ++n_;
    if constexpr (std::is_same_v<T, bool>) {
      *v = true;
    } else if constexpr (std::is_integral_v<T>) {
      // Wide values where the field is wide, negative ones where it is signed.
      uint64_t x = n_ * 0x9E3779B97F4A7C15ull;
      *v = static_cast<T>(x);
      // The cast keeps only the low bits, which can all be 0: for an 8-bit field that happens when
      // n_ is a multiple of 256. A zero field would not be sent and so would go untested.
      if (*v == 0) *v = 1;
    } else if constexpr (std::is_same_v<T, std::string>) {
      *v = n_ % 2 ? "näme " + std::to_string(n_) : "blk/7/" + std::to_string(n_);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      *v = {0, 0xff, static_cast<uint8_t>(n_)};
    } else if constexpr (internal::kIsList<T>) {
      // Filling recurses into both elements, so a record that held a list of itself would never
      // finish.
      v->resize(2);
      for (auto& e : *v) Fill(&e);
    } else if constexpr (internal::IsOptional<T>::value) {
      v->emplace();
      Fill(&**v);
    } else {
      FillFields(v, std::make_index_sequence<internal::FieldCount<T>()>{});
    }
  }

 private:
  // The comma fold runs in declaration order, which keeps the generated values the same on every
  // run.
  template <class T, size_t... I>
  void FillFields([[maybe_unused]] T* v, std::index_sequence<I...>) {
    [[maybe_unused]] constexpr auto fields = T::Fields();
    (Fill(&(v->*(std::get<I>(fields).member))), ...);
  }
  uint64_t n_ = 0;
};

// Starts a new Filler each time, so two calls for the same T give equal samples.
template <class T>
T Filled() {
  T v;
  Filler().Fill(&v);
  return v;
}

// For one value: JSON and back, the stream's dump, and the named encoder.
template <class T>
void CheckJsonForms(const T& v, std::string_view type) {
  // The same j serves all three checks: it is read back, compared with the dump's value and
  // encoded by name. An ASSERT failure leaves only this function, so the caller goes on with its
  // next sample.
  Json j = ToJson(v);
  T back;
  Status st = FromJson(j, &back);
  ASSERT_TRUE(st.ok()) << type << ": " << st.message();
  EXPECT_TRUE(back == v) << type;

  auto dump = DumpStream(Encode(v));
  ASSERT_TRUE(dump.ok()) << type << ": " << dump.status().message();
  EXPECT_EQ((*dump)["value"], j) << type;
  // Printable: every text in the dump is UTF-8.
  EXPECT_NO_THROW((void)dump->dump());

  // Compares decoded records instead of stream bytes, so the check is about the value and not
  // about how the stream is laid out.
  auto stream = EncodeJson(type, j);
  ASSERT_TRUE(stream.ok()) << type << ": " << stream.status().message();
  T decoded;
  ASSERT_TRUE(Decode(*stream, &decoded).ok()) << type;
  EXPECT_TRUE(decoded == v) << type;
}

// Takes the list only for its type; the fold runs the lambda once per record. Each record is tried
// filled, all zero, and as a list holding both, which also covers a zero element between the
// list's bounds.
template <class... T>
void CheckEveryRecord(RecordList<T...>) {
  (
      [] {
        std::string name(T::kRecordName);
        CheckJsonForms(Filled<T>(), name);
        CheckJsonForms(T{}, name);
        CheckJsonForms(std::vector<T>{Filled<T>(), T{}}, "[]" + name);
      }(),
      ...);
}

TEST(Json, EveryRecordRoundTripsThroughJsonTheStreamAndItsDump) {
  CheckEveryRecord(ServiceRecords{});
}

// Compares printed text, so key order counts as well as content. Mode 0120777 is octal for 41471,
// 1 << 24 is 16777216, and ~0ull is the largest 64-bit value, which must print without turning
// negative.
TEST(Json, RecordsShowTheirSentFieldsByName) {
  Op write;
  write.Kind = kOpWrite;
  write.Ino = 1001;
  write.Attr.Size = 20;
  write.Attr.Mtime = -1;
  write.Blocks = {{0, "", 16, 20}, {1, "blk/7/2", 0, 1 << 24}};
  write.HasBase = true;
  DirSnap snap;
  snap.Dir = 1;
  snap.Entries = {{"ré", 2, {}, 0, "", {}}, {"l", 3, {0120777, 0, 0, 0, 1, 1, 0, 0, 0}, 0, "x", {}}};
  CommitResp resp;
  resp.Refused = {{0, "no such directory"}};
  // The 0 must survive: leaving out zeros applies to fields, and dropping a list element would
  // shift those after it.
  resp.Stale = {2, 0};
  resp.Usage.Quota = ~0ull;
  struct Case {
    const char* what;
    Json got;
    const char* want;
  } cases[] = {
      {"empty record", ToJson(Empty{}), "{}"},
      {"text and unsigned", ToJson(HelloReq{"mac", 7}), R"({"Label":"mac","Client":7})"},
      {"a zero record field stays", ToJson(PollReq{}), R"({"Pos":{}})"},
      {"wide signed", ToJson(HelloResp{1, "d", INT64_MIN, ""}), R"({"Client":1,"Drive":"d","ID":-9223372036854775808})"},
      {"booleans, nested records and lists", ToJson(write),
       R"({"Kind":5,"Ino":1001,"Attr":{"Size":20,"Mtime":-1},)"
       R"("Blocks":[{"Off":16,"Len":20},{"Idx":1,"Key":"blk/7/2","Len":16777216}],"HasBase":true})"},
      {"list elements are shown even when zero", ToJson(resp),
       R"({"Refused":[{"Why":"no such directory"}],"Stale":[2,0],"Usage":{"Quota":18446744073709551615}})"},
      {"records in lists in lists", ToJson(WatchResp{{snap}}),
       R"({"Dirs":[{"Dir":1,"Attr":{},"Entries":[{"Name":"ré","Ino":2,"Attr":{}},)"
       R"({"Name":"l","Ino":3,"Attr":{"Mode":41471,"Nlink":1,"Size":1},"Target":"x"}]}]})"},
      {"a top-level list", ToJson(std::vector<Op>{Op{}, Op{}}), R"([{"Attr":{}},{"Attr":{}}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.what;
}

TEST(Json, ZeroFieldsAreLeftOutButRecordFieldsStay) {
  EXPECT_EQ(ToJson(PollReq{}), Json::parse(R"({"Pos": {}})"));
  EXPECT_EQ(ToJson(HelloReq{"mac", 0}), Json::parse(R"({"Label": "mac"})"));
  // Len is 0 and is left out, while the negative Off is nonzero and must appear with its sign.
  Block b{3, "blk/7/1", -16, 0};
  EXPECT_EQ(ToJson(b).dump(), R"({"Idx":3,"Key":"blk/7/1","Off":-16})");
}

// Brings together kinds that need special forms: text that may not be UTF-8, a byte string, an
// optional record and a narrow signed integer.
struct Odd {
  std::string Text;
  Bytes Sum;
  std::optional<Block> Ref;
  int8_t Small = 0;
  VANTREL_RECORD(Odd, VFIELD(Text), VFIELD(Sum), VFIELD(Ref), VFIELD(Small))
};

TEST(Json, TextThatIsNotUtf8AndByteStringsShowInHex) {
  // 0xff cannot occur in UTF-8, so the whole text turns into hex, 61 for the 'a' included. Ref is
  // present, so its record is shown with the one field that is not zero.
  Odd v{"a\xff", {0xde, 0xad}, Block{1, "", 0, 0}, -3};
  Json j = ToJson(v);
  EXPECT_EQ(j.dump(), R"({"Text":{"hex":"61ff"},"Sum":"dead","Ref":{"Idx":1},"Small":-3})");
  Odd back;
  ASSERT_TRUE(FromJson(j, &back).ok());
  EXPECT_EQ(back, v);
  auto dump = DumpStream(Encode(v));
  ASSERT_TRUE(dump.ok()) << dump.status().message();
  EXPECT_EQ((*dump)["value"], j);
  EXPECT_EQ(ToJson(Odd{}), Json::object());  // an absent reference is not sent
}

// Several inputs sit just past a limit: 4294967296 is 2^32, 256 is one above a byte's maximum, and
// 9223372036854775808 is 2^63, one above the largest int64. The misspelt "Bacth" is refused
// although "Batch" beside it is good, and an error at the top level has no path and is reported as
// "value".
TEST(Json, FromJsonRefusesWhatDoesNotFitWithThePath) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"Ops": [{}, {"Attr": {"Mode": 4294967296}}]})",
       "json Ops[1].Attr.Mode: an integer from 0 to 4294967295 is expected"},
      {R"({"Batch": -1})", "json Batch: an integer from 0 to 18446744073709551615 is expected"},
      {R"({"SegSize": 1.5})", "an integer from"},
      {R"({"SegSize": 9223372036854775808})", "json SegSize: an integer from"},
      {R"({"Ops": [{"Kind": 256}]})", "json Ops[0].Kind: an integer from 0 to 255"},
      {R"({"Seg": 5})", "json Seg: a string or"},
      {R"({"LastWins": 1})", "json LastWins: true or false"},
      {R"({"Ops": {}})", "json Ops: an array"},
      {R"({"Batch": 1, "Bacth": 2})", "CommitReq has no field \"Bacth\""},
      {R"([])", "json value: an object (CommitReq)"},
  };
  for (const auto& c : cases) {
    CommitReq out;
    Status st = FromJson(Json::parse(c.json), &out);
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_NE(st.message().find(c.message), std::string::npos) << c.json << " -> " << st.message();
  }
  // "abc" fails for its odd length and "zz" for its digits. -129 is one below the int8_t minimum,
  // while -128 is accepted; null reads as an absent reference.
  Odd odd;
  EXPECT_FALSE(FromJson(Json::parse(R"({"Sum": "abc"})"), &odd).ok());
  EXPECT_FALSE(FromJson(Json::parse(R"({"Sum": "zz"})"), &odd).ok());
  EXPECT_FALSE(FromJson(Json::parse(R"({"Small": -129})"), &odd).ok());
  EXPECT_TRUE(FromJson(Json::parse(R"({"Small": -128, "Ref": null})"), &odd).ok());
}

TEST(Json, EncodeJsonKnowsTheRecordsByName) {
  auto names = RecordNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "CommitReq"), names.end());
  // The "[]" prefix asks for a list of the named record, so the result decodes as a vector of Op.
  auto s = EncodeJson("[]Op", Json::parse(R"([{"Kind": 5, "Ino": 9}])"));
  ASSERT_TRUE(s.ok());
  std::vector<Op> ops;
  ASSERT_TRUE(Decode(*s, &ops).ok());
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Ino, 9u);
  // Names match by exact case, so a lower-case r is enough to miss CommitReq; the error repeats
  // the name as given.
  Status st = EncodeJson("Commitreq", Json::object()).status();
  EXPECT_EQ(st.message(), "no record is named \"Commitreq\"");
}

}  // namespace
}  // namespace vantrel::proto
