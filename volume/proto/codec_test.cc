#include "volume/proto/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "volume/proto/headers.h"
#include "volume/proto/keys.h"
#include "volume/proto/records.h"
#include "volume/proto/segment.h"

namespace vantrel::proto {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Splits a stream into its messages (count prefix included), as hex.
std::vector<std::string> Messages(std::string_view s) {
  std::vector<std::string> out;
  internal::Reader r(s);
  while (!r.done()) {
    size_t before = r.left();
    uint64_t n = 0;
    EXPECT_TRUE(r.Uint(&n));
    size_t head = before - r.left();
    EXPECT_TRUE(r.Skip(n));
    out.push_back(Hex(s.substr(s.size() - before, head + n)));
  }
  return out;
}

TEST(Encoding, IntegerVectors) {
  struct U {
    uint64_t v;
    const char* hex;
  } us[] = {{0, "00"},       {127, "7F"},       {128, "FF 80"},
            {256, "FE 01 00"}, {1000, "FE 03 E8"}, {~0ull, "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& c : us) {
    std::string out;
    internal::Writer(&out).Uint(c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
    // Alone, and followed by other bytes (the reader loads long forms whole
    // when it can): the same value, and the bytes after it untouched.
    for (std::string tail : {"", "\xaa\xbb\xcc\xdd\xee\xff\x11\x22"}) {
      std::string in = out + tail;
      uint64_t back;
      internal::Reader r(in);
      ASSERT_TRUE(r.Uint(&back));
      EXPECT_EQ(back, c.v);
      EXPECT_EQ(r.left(), tail.size());
    }
    // Cut short: refused, and the reader stays at the number.
    if (out.size() > 1) {
      std::string cut = out.substr(0, out.size() - 1);
      internal::Reader r(cut);
      uint64_t back;
      EXPECT_FALSE(r.Uint(&back)) << c.v;
      EXPECT_EQ(r.pos(), cut.data());
    }
  }
  struct I {
    int64_t v;
    const char* hex;
  } is[] = {{0, "00"},      {1, "02"},          {-1, "01"},
            {65, "FF 82"},  {-65, "FF 81"},     {1000, "FE 07 D0"},
            {-1000, "FE 07 CF"}, {INT64_MIN, "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& c : is) {
    std::string out;
    internal::Writer(&out).Int(c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
    int64_t back;
    internal::Reader r(out);
    ASSERT_TRUE(r.Int(&back));
    EXPECT_EQ(back, c.v);
  }
}

TEST(Encoding, HelloReqVectors) {
  const std::string def =
      "2B FF 81 03 01 01 08 48 65 6C 6C 6F 52 65 71 01 FF 82 00 01 02 01 05 4C 61 62 65 6C 01 "
      "0C 00 01 06 43 6C 69 65 6E 74 01 06 00 00 00";
  auto m = Messages(Encode(HelloReq{"mac", 0}));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], def);
  EXPECT_EQ(m[1], "08 FF 82 01 03 6D 61 63 00");
  m = Messages(Encode(HelloReq{"", 7}));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], "05 FF 82 02 07 00");
}

TEST(Encoding, ZeroRecordsAndNestedRecords) {
  auto m = Messages(Encode(Empty{}));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], "03 FF 82 00");
  // A zero Pos is still sent: field 0, empty Pos, end of PollReq.
  m = Messages(Encode(PollReq{}));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2], "05 FF 82 01 00 00");
  PollReq back;
  ASSERT_TRUE(Decode(Encode(PollReq{}), &back).ok());
  EXPECT_EQ(back, PollReq{});
}

TEST(Encoding, SharedListTypeIsDefinedOnce) {
  Op op;
  op.Kind = kOpWrite;
  op.Blocks = {{0, "blk/1/1", 0, 10}};
  op.BaseBlocks = {{0, "blk/1/0", 0, 9}};
  std::string s = Encode(op);
  // Op, Attr, []Block, Block and the value: the list of Block once.
  EXPECT_EQ(Messages(s).size(), 5u);
  Op back;
  ASSERT_TRUE(Decode(s, &back).ok());
  EXPECT_EQ(back, op);
}

TEST(Encoding, RoundTripsEveryRecord) {
  Attr a{0100644, 1000, 1000, 0, 1, 12, -5, 1'700'000'000'000'000'000, 7};
  Block b{3, "blk/7/100", 16, 1 << 20};
  Entry e{"name", 42, a, (7ull << 32) + 3, "", {b, b}};
  DirSnap d{1, false, false, 9, a, 5, {e, Entry{}, e}};
  Op op{kOpRename, 1, 2, 42, "a", "b", a, "t", -1, true, 43, true, true, 2, {b}, 1, 2, true,
        {b}, true};
  CommitReq c{5, ~0ull, {op, Op{}, op}, "seg/7/5", 100, {{"blk/7/100", 1 << 24}}, true, true};
  CommitResp cr{{{0, "why"}}, {{1, 99}}, {0, 2}, {"blk/7/1"}, {-1}, {1, 2, 3, 4, 5}};
  auto check = [](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    T back;
    Status st = Decode(Encode(v), &back);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(back == v) << T::kRecordName;
  };
  check(a);
  check(b);
  check(e);
  check(d);
  check(op);
  check(c);
  check(cr);
  check(HelloReq{"lbl", 9});
  check(HelloResp{9, "drive", -3, "k3"});
  check(WatchReq{{{1, 2}, {3, 0}}});
  check(WatchResp{{d, DirSnap{}}});
  check(PollResp{{1, 2, ~0ull}, true, {"ep", 9, -9}, {1, 2, 3, 4, ~0ull}});
  check(AllocResp{100, 1000});
  check(BlocksReq{7});
  check(BlocksResp{8, {b}});
  check(SignReq{{"blk/1/1"}, {"seg/1/1", ""}});
  check(SignResp{true, {"http://x"}, {""}, 1'700'000'000});
}

// A sender's Hello reply with a field the receiver does not know (Extra, a
// list of records) placed between known fields, and the known ones reordered.
struct HelloRespV2 {
  struct Thing {
    std::string S;
    std::vector<uint64_t> N;
    VANTREL_RECORD(Thing, VFIELD(S), VFIELD(N))
  };
  std::string Drive;
  std::vector<Thing> Extra;
  int64_t ID = 0;
  uint32_t Client = 0;
  VANTREL_RECORD(HelloRespV2, VFIELD(Drive), VFIELD(Extra), VFIELD(ID), VFIELD(Client))
};

TEST(Decoding, MatchesByNameAndSkipsUnknownFields) {
  HelloRespV2 v{"d", {{"x", {1, 2}}, {"", {}}}, -4, 12};
  HelloResp got;
  Status st = Decode(Encode(v), &got);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(got, (HelloResp{12, "d", -4, ""}));
}

// The usage record and the Poll reply as services and mounts from before the
// usage's Free field have them.
struct UsageV1 {
  uint64_t Bytes = 0;
  uint64_t Files = 0;
  uint64_t Quota = 0;
  uint64_t FileQuota = 0;
  VANTREL_RECORD(UsageV1, VFIELD(Bytes), VFIELD(Files), VFIELD(Quota), VFIELD(FileQuota))
};
struct PollRespV1 {
  std::vector<uint64_t> Changed;
  bool Resync = false;
  proto::Pos Pos;
  UsageV1 Usage;
  VANTREL_RECORD(PollRespV1, VFIELD(Changed), VFIELD(Resync), VFIELD(Pos), VFIELD(Usage))
};

TEST(Decoding, UsageFreeBetweenOldAndNewPeers) {
  // An older service's reply carries no Free: it reads as 0, "cannot tell".
  PollResp got;
  got.Usage.Free = 99;  // decoding starts from zero, not from what was there
  Status st = Decode(Encode(PollRespV1{{4, 9}, false, {"ep", 3, 5}, {10, 2, 100, 7}}), &got);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(got, (PollResp{{4, 9}, false, {"ep", 3, 5}, {10, 2, 100, 7, 0}}));

  // An older mount reads a reply with Free: the field is skipped, every other
  // one arrives.
  PollRespV1 old;
  st = Decode(Encode(PollResp{{4}, true, {"ep", 3, 5}, {10, 2, 100, 7, uint64_t{1} << 40}}), &old);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(old, (PollRespV1{{4}, true, {"ep", 3, 5}, {10, 2, 100, 7}}));
}

struct NarrowClient {
  uint8_t Client = 0;
  VANTREL_RECORD(NarrowClient, VFIELD(Client))
};
struct SignedClient {
  int32_t Client = 0;
  VANTREL_RECORD(SignedClient, VFIELD(Client))
};

TEST(Decoding, RefusesMalformedInput) {
  std::string good = Encode(HelloReq{"mac", 7});
  struct Case {
    const char* what;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"truncated value", good.substr(0, good.size() - 1)},
      {"truncated definition", good.substr(0, 10)},
      {"value without definition", Unhex("05 FF 82 02 07 00")},
      {"trailing bytes", good + "\x01"},
      {"huge message count", Unhex("F8 7F FF FF FF FF FF FF FF FF 82")},
      {"definition twice", good.substr(0, 44) + good},
      {"reserved definition", Unhex("03 01 03 00")},
      {"delta past last field", good.substr(0, 44) + Unhex("04 FF 82 05 07 00")},
      {"integer byte count 9", good.substr(0, 44) + Unhex("05 FF 82 02 F7 00")},
      // A definition delta of 2^63 must not wrap the field index.
      {"huge definition delta", Unhex("0B FF 81 F8 80 00 00 00 00 00 00 00")},
      {"most negative type number", Unhex("0A F8 FF FF FF FF FF FF FF FF 00")},
  };
  for (const auto& c : cases) {
    HelloReq out;
    EXPECT_FALSE(Decode(c.in, &out).ok()) << c.what;
  }
  // An integer that does not fit, and kinds that disagree.
  NarrowClient n;
  EXPECT_FALSE(Decode(Encode(HelloResp{300, "", 0, ""}), &n).ok());
  EXPECT_TRUE(Decode(Encode(HelloResp{200, "", 0, ""}), &n).ok());
  EXPECT_EQ(n.Client, 200);
  SignedClient s;
  EXPECT_FALSE(Decode(Encode(HelloResp{1, "", 0, ""}), &s).ok());
}

// Replaces the first `from` in the value message of a stream by `to` and
// fixes that message's byte count (one byte in these small streams).
std::string PatchValue(const std::string& s, const std::string& from, const std::string& to) {
  std::string value = Unhex(Messages(s).back());
  size_t at = value.find(from, 1);
  EXPECT_NE(at, std::string::npos);
  value.replace(at, from.size(), to);
  value[0] = static_cast<char>(value.size() - 1);
  return s.substr(0, s.size() - Unhex(Messages(s).back()).size()) + value;
}

struct WithUnknown {
  struct Inner {
    uint64_t X = 0;
    VANTREL_RECORD(Inner, VFIELD(X))
  };
  Inner Unknown;
  uint32_t Client = 0;
  VANTREL_RECORD(WithUnknown, VFIELD(Unknown), VFIELD(Client))
};

TEST(Decoding, SkippedRecordWithHugeDeltaIsRefused) {
  std::string s = Encode(WithUnknown{{5}, 1});
  NarrowClient n;
  ASSERT_TRUE(Decode(s, &n).ok());
  EXPECT_EQ(n.Client, 1);
  // Inner's "01 05 00" becomes a delta of 2^64-1, which must not step back.
  std::string bad = PatchValue(s, Unhex("01 05 00"), Unhex("F8 FF FF FF FF FF FF FF FF 05 00"));
  EXPECT_FALSE(Decode(bad, &n).ok());
}

TEST(Decoding, ReferenceToAnUndefinedTypeIsRefused) {
  // HelloReq's definition with Client's type 3 (06) changed to 63 (7E), a
  // number nobody defined. Client is zero and not sent; the local record has
  // no fields, so only the reference check can see it.
  std::string s = Encode(HelloReq{"mac", 0});
  ASSERT_EQ(s[40], '\x06');
  s[40] = '\x7e';
  Empty e;
  Status st = Decode(s, &e);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("type 63 is not defined"), std::string::npos) << st.message();
}

TEST(Decoding, ListCountBeyondBytesIsRefusedBeforeAllocating) {
  std::string s = Encode(PollResp{{1}, false, {}, {}});
  // The Changed list's count (01) sits right after the value's type and delta.
  auto m = Messages(s);
  std::string value = Unhex(m.back());
  size_t at = s.size() - value.size();
  std::string bad = s.substr(0, at) + value.substr(0, 3) + Unhex("F8 7F FF FF FF FF FF FF FF") +
                    value.substr(4);
  bad[at] = static_cast<char>(bad.size() - at - 1);
  PollResp out;
  EXPECT_FALSE(Decode(bad, &out).ok());
}

TEST(Keys, FormsAndParsing) {
  EXPECT_EQ(SegKey(7, 12), "seg/7/12");
  EXPECT_EQ(BlockKey(7, 100), "blk/7/100");
  auto k = ParseKey("blk/7/100");
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->segment);
  EXPECT_EQ(k->mount, 7u);
  EXPECT_EQ(k->number, 100u);
  for (const char* bad : {"", "blk/", "blk/7", "blk/7/", "blk/07/1", "blk/7/1/", "blk/../1",
                          "obj/7/1", "blk/4294967296/1", "seg/1/x", "blk/1/1?x", "blk_1/1"})
    EXPECT_FALSE(ValidKey(bad)) << bad;
}

TEST(Segment, LayoutAndTrailer) {
  std::vector<Op> ops(1);
  ops[0].Kind = kOpWrite;
  ops[0].Blocks = {{0, "", 0, 3}, {1, "", 3, 5}};
  ops[0].HasBase = true;
  ops[0].BaseBlocks = {{0, "blk/1/1", 0, 3}};
  std::string seg = EncodeSegment("abcdefgh", ops);
  EXPECT_EQ(Hex(seg.substr(seg.size() - 16, 8)), "00 00 00 00 00 00 00 08");
  auto r = ReadSegment(seg);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->data, "abcdefgh");
  ASSERT_EQ(r->ops.size(), 1u);
  EXPECT_FALSE(r->ops[0].HasBase);
  EXPECT_TRUE(r->ops[0].BaseBlocks.empty());
  EXPECT_EQ(r->ops[0].Blocks, ops[0].Blocks);

  std::string wrongMagic = seg;
  wrongMagic.back() = '2';
  EXPECT_FALSE(ReadSegment(wrongMagic).ok());
  std::string longData = seg;
  longData[longData.size() - 9] = '\x7f';
  EXPECT_FALSE(ReadSegment(longData).ok());
  EXPECT_FALSE(ReadSegment("DRVSEG01").ok());
}

TEST(Headers, TwinsAndInstance) {
  std::multimap<std::string, std::string> h;
  SetHeader(h, kHeaderClient, "7");
  EXPECT_EQ(h.count("X-Drive-Client"), 1u);
  EXPECT_EQ(GetHeader(h, kHeaderClient), "7");
  std::multimap<std::string, std::string> old{{"X-Drive-Instance", "12"}, {"X-Volume-Instance", ""}};
  EXPECT_EQ(ParseInstance(GetHeader(old, kHeaderInstance)), 12u);
  EXPECT_EQ(ParseInstance("x1"), 0u);
  EXPECT_EQ(ParseInstance("4294967296"), 0u);
}

}  // namespace
}  // namespace vantrel::proto
