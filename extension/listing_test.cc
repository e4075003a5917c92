/*
 * Checks the path from a packed directory buffer to packed rows with hand-built buffers and no
 * core behind them. pack() and attr() make the input for the decoder tests, rows() expands a whole
 * enumeration for the row tests, and BufferPacker's limited room forces the batch breaks that the
 * cookie test resumes from.
 */
#include "extension/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "extension/host/test_host.h"

namespace vantrel::extension {
namespace {

using fskit::host::BufferPacker;

// A dc_readdir buffer as the core packs it.
std::string pack(const std::vector<std::pair<std::string, dc_attr>>& ents) {
  std::string out;
  for (const auto& [name, a] : ents) {
    // Zero-filled to the full padded length, so the last entry has its padding too and a test can
    // cut it off.
    std::string e(DC_ENTRY_LEN(name.size()), '\0');
    std::memcpy(e.data(), &a, sizeof a);
    const uint16_t n = static_cast<uint16_t>(name.size());
    // The name length sits at offset 56, the last two bytes of the 58-byte header, where
    // decodeEntries reads it.
    std::memcpy(e.data() + 56, &n, sizeof n);
    std::memcpy(e.data() + DC_ENTRY_HEADER, name.data(), name.size());
    out += e;
  }
  return out;
}

dc_attr attr(uint64_t ino, uint32_t mode) {
  dc_attr a{};
  a.ino = ino;
  a.mode = mode;
  return a;
}

TEST(DecodeEntries, WalksThePackedBuffer) {
  std::string buf = pack({{"a", attr(5, S_IFREG)}, {"sub", attr(6, S_IFDIR)},
                          {std::string(200, 'n'), attr(7, S_IFLNK)}});
  Listing l = decodeEntries(buf.data(), buf.size());
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].name, "a");
  EXPECT_EQ(l[0].attr.ino, 5u);
  EXPECT_EQ(l[1].name, "sub");
  EXPECT_EQ(l[2].name, std::string(200, 'n'));
  EXPECT_EQ(l[2].attr.ino, 7u);
  EXPECT_TRUE(decodeEntries(nullptr, 0).empty());
}

TEST(DecodeEntries, StopsAtAnEntryThatDoesNotFit) {
  std::string two = pack({{"a", attr(5, S_IFREG)}, {"bb", attr(6, S_IFREG)}});
  // The second entry starts here, so each length below is this offset plus the part of "bb"'s
  // entry that is kept.
  const size_t first = DC_ENTRY_LEN(1);
  // The last entry shorter than its 58-byte header.
  EXPECT_EQ(decodeEntries(two.data(), first + 57).size(), 1u);
  // Its header whole, its name cut.
  EXPECT_EQ(decodeEntries(two.data(), first + DC_ENTRY_HEADER + 1).size(), 1u);
  // Only the padding of the last entry missing: the entry is whole.
  EXPECT_EQ(decodeEntries(two.data(), first + DC_ENTRY_HEADER + 2).size(), 2u);
}

TEST(DecodeEntries, ReplacesIllFormedUTF8) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  std::string buf = pack({{"a\xff" "b", attr(5, S_IFREG)}});
  Listing l = decodeEntries(buf.data(), buf.size());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].name, "a\xEF\xBF\xBD" "b");
}

// Makes every row by index, without a packer, so the row tests see the content apart from any
// batching.
std::vector<Row> rows(Listing entries, uint64_t ino, uint64_t parent, bool withAttributes) {
  Rows r(std::make_shared<const Listing>(std::move(entries)), ino, parent, withAttributes);
  std::vector<Row> out;
  for (size_t i = 0; i < r.size(); i++) out.push_back(r.at(i));
  return out;
}

TEST(Rows, DotRowsOnlyWithoutAttributes) {
  Listing drive{{"drive", attr(1, S_IFDIR | 0755)}};
  auto plain = rows(drive, 0, 0, false);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].name, ".");
  // The synthetic root's inode 0 shows as identifier 2 and its parent as 1; inode 1 shows as 101,
  // so the two ranges stay apart.
  EXPECT_EQ(plain[0].id, 2u);
  EXPECT_EQ(plain[1].name, "..");
  EXPECT_EQ(plain[1].id, 1u);
  EXPECT_EQ(plain[2].name, "drive");
  EXPECT_EQ(plain[2].id, 101u);
  EXPECT_EQ(plain[2].type, fskit::FSItemType::directory);
  EXPECT_FALSE(plain[2].attributes);
  auto full = rows(drive, 0, 0, true);
  ASSERT_EQ(full.size(), 1u);
  ASSERT_TRUE(full[0].attributes);
  EXPECT_EQ(full[0].attributes->parentID(), 2u);
  // A core directory: its own identifier and its parent's.
  auto sub = rows({}, 9, 1, false);
  EXPECT_EQ(sub[0].id, 109u);
  EXPECT_EQ(sub[1].id, 101u);
  EXPECT_EQ(rows({}, 1, 0, false)[1].id, 2u) << "drive's parent is the synthetic root";
}

TEST(PackRows, CookiesIndexRowsAcrossBatches) {
  Listing three{{"a", attr(5, S_IFREG)}, {"b", attr(6, S_IFREG)}, {"c", attr(7, S_IFREG)}};
  Rows all(std::make_shared<const Listing>(three), 9, 1, false);  // five rows
  ASSERT_EQ(all.size(), 5u);
  // Room for two rows a batch: the first call takes rows 0 and 1, the second 2 and 3, the third
  // row 4 alone.
  const size_t room = 2 * BufferPacker::cost(1, false);
  std::vector<uint64_t> starts;
  std::vector<std::string> names;
  uint64_t cookie = 0;
  for (int call = 0; call < 3; call++) {
    BufferPacker p(room);
    starts.push_back(cookie);
    bool done = packRows(all, cookie, p);
    for (auto& e : p.entries) names.push_back(e.name);
    // Must stop the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(p.entries.empty());
    cookie = p.entries.back().nextCookie;
    // Only the third call runs out of rows; the first two end on a refusal and return false.
    EXPECT_EQ(done, call == 2) << call;
  }
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 2, 4}));
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c"}));
  // Ample room, so an empty result can only come from the cookie: 5 is just past the last row, 99
  // far past it.
  BufferPacker past(1 << 20);
  EXPECT_TRUE(packRows(all, 5, past));
  EXPECT_TRUE(past.entries.empty());
  EXPECT_TRUE(packRows(all, 99, past));
}

TEST(Verifier, ModificationTimeOrOne) {
  EXPECT_EQ(verifierFor(std::nullopt), 1u);
  EXPECT_EQ(verifierFor(1700000000123456789), 1700000000123456789u);
  EXPECT_EQ(verifierFor(-1), UINT64_MAX) << "the bit pattern is kept";
}

}  // namespace
}  // namespace vantrel::extension
