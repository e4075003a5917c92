/*
 * Encodes small records, turns the streams back into JSON or an annotated byte listing, and
 * compares the result with literal text. Good streams fix how definitions, types and sent fields
 * appear. The bad ones are good streams cut short, extended or overwritten in place, plus the
 * empty stream. The offsets written into the tests, such as 40, 48 and 127, depend on the exact
 * encoding, so a change to a record's field names or to the encoder can move them.
 */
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
            R"({"definitions":[{"define":"#65","kind":"record","name":"HelloReq","fields":[)"
            R"({"name":"Label","type":"text"},{"name":"Client","type":"uint"}]}],)"
            R"("type":"#65","value":{"Label":"mac","Client":7}})");
}

// The top-level value is itself a list, so the list type takes #65 and its element record follows
// as #66.
TEST(Dump, ListTypesAndATopLevelList) {
  Op op;
  op.Kind = kOpWrite;
  // The zeros for Idx and Off are not sent, so the expected text has only Key and Len. Attr is
  // zero too but stays as {}, because a record field is always sent.
  op.Blocks = {{0, "blk/1/1", 0, 10}};
  auto d = DumpStream(Encode(std::vector<Op>{op, Op{}}));
  ASSERT_TRUE(d.ok()) << d.status().message();
  const Json& defs = (*d)["definitions"];
  ASSERT_EQ(defs.size(), 5u);  // []Op, Op, Attr, []Block, Block
  EXPECT_EQ(defs[0].dump(), R"({"define":"#65","kind":"list","name":"[]Op","elem":"#66"})");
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
  // Definitions are numbered in stream order: #65 PeerRecord, #66 []Thing, #67 Thing, #68 []int,
  // so index 3 is the integer list.
  EXPECT_EQ((*d)["definitions"][3].dump(),
            R"({"define":"#68","kind":"list","name":"[]int","elem":"int"})");
}

// The two names have equal length, so one can overwrite the other in an encoded definition without
// upsetting any length or message count.
struct TwoFields {
  uint32_t Ab = 0;
  uint32_t Cd = 0;
  VANTREL_RECORD(TwoFields, VFIELD(Ab), VFIELD(Cd))
};

TEST(Dump, RefusesWhatTheDecoderRefusesAndDuplicateNames) {
  std::string good = Encode(HelloReq{"mac", 7});
  std::string interface = good;
  // Type numbers travel doubled, so 0x06 is type 3 (uint) and 0x10 is type 8. The assertion guards
  // the offset: if the definition's layout moves, the test stops here instead of changing some
  // other byte.
  ASSERT_EQ(interface[40], '\x06');
  interface[40] = '\x10';  // Client's type becomes 8, an interface value
  // Both values are nonzero so that both fields are sent; a repeated name is refused only when the
  // value sends both.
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

TEST(Dump, MessagesCarryTheirPlaceInTheStream) {
  // Client is 0 and is not sent, so the value message takes 9 bytes, where Client 7 would add a
  // delta and a number and make it 11.
  std::string s = Encode(HelloReq{"mac", 0});
  std::vector<Json> lines;
  DumpStop stop = DumpMessages(s, [&](Json m) { lines.push_back(std::move(m)); });
  ASSERT_TRUE(stop.status.ok()) << stop.status.message();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["at"], 0);
  EXPECT_EQ(lines[0]["size"], 44);
  EXPECT_EQ(lines[0]["define"], "#65");
  EXPECT_EQ(lines[1].dump(), R"({"at":44,"size":9,"type":"#65","value":{"Label":"mac"}})");
  // After a whole stream, at is the stream's length, here 44 + 9 = 53.
  EXPECT_EQ(stop.at, s.size());
}

// A bad stream shows the messages read whole and says where it stopped: the
// byte, the message holding it, and the place in the value.
TEST(Dump, SaysWhereAndWhyItStopped) {
  // 0: the 44-byte definition; 44: 0A FF 82 01 03 'm' 'a' 'c' 01 07 00.
  std::string hello = Encode(HelloReq{"mac", 7});
  ASSERT_EQ(hello.size(), 55u);
  std::string longLabel = hello;
  longLabel[48] = 0x7f;  // Label claims more bytes than its message holds
  std::string pastLast = hello;
  // Field numbers count up from -1: delta 1 reaches Label (0) and 2 more gives 2, while Client is
  // 1. The delta is read before it is judged, so the stop is at 53, not 52.
  pastLast[52] = 2;  // the delta after Label skips past Client, the last field

  CommitReq req;
  req.Ops.resize(3);
  req.Ops[1].Name = "abcdef";
  std::string commit = Encode(req);
  // The byte before the text is its length, which is what the stop must point at.
  size_t name = commit.find("abcdef") - 1;
  std::string longName = commit;
  // 0x7e is 126, more than the message has left. Being below 128 it still fits in one byte, so no
  // later offset moves.
  longName[name] = 0x7e;
  size_t commitValue = 0, commitDefs = 0;
  // The value message comes last, so commitValue ends up as its offset. commitDefs leaves it out
  // and so equals the number of messages shown before the broken value.
  DumpMessages(commit, [&](Json m) {
    if (m.contains("define")) ++commitDefs;
    commitValue = m["at"];
  });

  // In "cut stream" the count at byte 44 asks for 10 bytes, but 54 - 45 = 9 are left. In "trailing
  // byte" the value has already been emitted, hence two lines, and the stop still names the
  // value's message at 44.
  struct Case {
    const char* what;
    std::string in;
    size_t lines;  // messages shown before the stop
    size_t at, message;
    std::string path;
    const char* why;
  } cases[] = {
      {"empty", "", 0, 0, 0, "", "the stream holds no value"},
      {"cut stream", hello.substr(0, 54), 1, 44, 44, "",
       "truncated: a message of 10 bytes where 9 are left"},
      {"text past its message", longLabel, 1, 48, 44, "value.Label", "truncated"},
      {"delta past the last field", pastLast, 1, 53, 44, "value", "runs past the last field"},
      {"in a list", longName, commitDefs, name, commitValue, "value.Ops[1].Name", "truncated"},
      {"trailing byte", hello + "\x01", 2, 55, 44, "", "bytes left over after the value"},
  };
  for (const auto& c : cases) {
    size_t lines = 0;
    DumpStop stop = DumpMessages(c.in, [&](Json) { ++lines; });
    EXPECT_FALSE(stop.status.ok()) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(stop.at, c.at) << c.what;
    EXPECT_EQ(stop.message, c.message) << c.what;
    EXPECT_EQ(stop.path, c.path) << c.what;
    EXPECT_NE(stop.status.message().find(c.why), std::string::npos)
        << c.what << ": " << stop.status.message();
  }
  DumpStop stop = DumpMessages(longLabel, [](Json) {});
  EXPECT_EQ(stop.Describe(), "at byte 48 (message at byte 44, value.Label): record stream: truncated");
}

TEST(Dump, ListsTheBytesOfEachField) {
  std::string s = Encode(PeerRecord{{{"x", {-1, 300}}}, true});
  std::string out;
  ASSERT_TRUE(ListBytes(s, &out).status.ok());
  // The definitions, one note each, long ones cut; then every byte of the value.
  EXPECT_NE(out.find("      68  20 FF 85 03 01 01 05 54  definition of #67 Thing (record), 33 bytes\n"
                     "      76  68 69 6E 67 01 FF 86 00\n"),
            std::string::npos)
      << out;
  // The first definition is 45 bytes long: four lines of eight show 32 of them, the cut line at 32
  // stands for the other 13, and the next message starts at 45.
  EXPECT_NE(out.find("      32  ... 13 more bytes\n      45  16 FF 83"), std::string::npos) << out;
  // The count 0x11 is 17, and with its own byte the message is 18 bytes. FF announces one more
  // byte, 0x82 = 130 = 2 * 65; FE announces two, 0x0258 = 600 = 2 * 300. An element's heading has
  // no bytes of its own, so 126 appears twice. Comparing to the end of out also proves that
  // nothing follows.
  EXPECT_EQ(out.substr(out.find("     121  ")),
            "     121  11 FF 82                 value of #65 PeerRecord, 18 bytes\n"
            "     124  01 01                      Extra (field 0): #66 []Thing, 1 element\n"
            "     126                               [0] #67 Thing\n"
            "     126  01 01 78                       S (field 0): text \"x\"\n"
            "     129  01 02                          N (field 1): #68 []int, 2 elements\n"
            "     131  01                               [0] int -1\n"
            "     132  FE 02 58                         [1] int 300\n"
            "     135  00                             end of #67 Thing\n"
            "     136  01 01                      Flag (field 1): bool true\n"
            "     138  00                         end of #65 PeerRecord\n");

  // A bad stream: the listing goes as far as reading went, then says why.
  std::string bad = s;
  // Byte 126 is the delta of S and 127 its length. The text cannot be read, so S gets no note and
  // the listing stops at 127.
  bad[127] = 0x50;  // S claims 80 bytes
  // The same out is passed again: the check below relies on the first listing being replaced, or
  // find would hit its line for 126.
  DumpStop stop = ListBytes(bad, &out);
  EXPECT_FALSE(stop.status.ok());
  EXPECT_EQ(out.substr(out.find("     126  ")),
            "     126                               [0] #67 Thing\n"
            "     127                           stopped: record stream: truncated\n");
}

}  // namespace
}  // namespace vantrel::proto
