#include "volume/proto/dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "volume/proto/codec.h"
#include "volume/proto/records.h"

namespace vantrel::proto {
namespace {

TEST(Dump, ShowsDefinitionsTypeAndValue) {
  auto d = DumpStream(Encode(HelloReq{"mac", 7}));
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->dump(),
            R"({"definitions":[{"type":"#65","kind":"record","name":"HelloReq","fields":[)"
            R"({"name":"Label","type":"text"},{"name":"Client","type":"uint"}]}],)"
            R"("type":"#65","value":{"Label":"mac","Client":7}})");
}

TEST(Dump, ListTypesAndATopLevelList) {
  Op op;
  op.Kind = kOpWrite;
  op.Blocks = {{0, "blk/1/1", 0, 10}};
  auto d = DumpStream(Encode(std::vector<Op>{op, Op{}}));
  ASSERT_TRUE(d.ok()) << d.status().message();
  const Json& defs = (*d)["definitions"];
  ASSERT_EQ(defs.size(), 5u);  // []Op, Op, Attr, []Block, Block
  EXPECT_EQ(defs[0].dump(), R"({"type":"#65","kind":"list","name":"[]Op","elem":"#66"})");
  EXPECT_EQ(defs[3]["name"], "[]Block");
  EXPECT_EQ((*d)["type"], "#65");
  EXPECT_EQ((*d)["value"].dump(),
            R"([{"Kind":5,"Attr":{},"Blocks":[{"Key":"blk/1/1","Len":10}]},{"Attr":{}}])");
}

// A peer's record that no local record matches is shown all the same.
struct PeerRecord {
  struct Thing {
    std::string S;
    std::vector<int64_t> N;
    VANTREL_RECORD(Thing, VFIELD(S), VFIELD(N))
  };
  std::vector<Thing> Extra;
  bool Flag = false;
  VANTREL_RECORD(PeerRecord, VFIELD(Extra), VFIELD(Flag))
};

TEST(Dump, NeedsNoLocalRecord) {
  auto d = DumpStream(Encode(PeerRecord{{{"x", {-1, 300}}, {}}, true}));
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ((*d)["value"].dump(), R"({"Extra":[{"S":"x","N":[-1,300]},{}],"Flag":true})");
  EXPECT_EQ((*d)["definitions"][3].dump(),
            R"({"type":"#68","kind":"list","name":"[]int","elem":"int"})");
}

struct TwoFields {
  uint32_t Ab = 0;
  uint32_t Cd = 0;
  VANTREL_RECORD(TwoFields, VFIELD(Ab), VFIELD(Cd))
};

TEST(Dump, RefusesWhatTheDecoderRefusesAndDuplicateNames) {
  std::string good = Encode(HelloReq{"mac", 7});
  std::string interface = good;
  ASSERT_EQ(interface[40], '\x06');
  interface[40] = '\x10';  // Client's type becomes 8, an interface value
  std::string twice = Encode(TwoFields{1, 2});
  size_t cd = twice.find("Cd");
  ASSERT_NE(cd, std::string::npos);
  twice.replace(cd, 2, "Ab");
  struct Case {
    const char* what;
    std::string in;
    const char* message;
  } cases[] = {
      {"empty", "", "the stream holds no value"},
      {"truncated", good.substr(0, good.size() - 1), "truncated"},
      {"trailing bytes", good + "\x01", "bytes left over after the value"},
      {"interface value", interface, "interface values are not supported"},
      {"one name twice", twice, "names field Ab twice"},
  };
  for (const auto& c : cases) {
    auto d = DumpStream(c.in);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_NE(d.status().message().find(c.message), std::string::npos)
        << c.what << ": " << d.status().message();
  }
}

}  // namespace
}  // namespace vantrel::proto
