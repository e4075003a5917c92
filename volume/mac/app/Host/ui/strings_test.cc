/*
 * Runs the parser on literal tables and compares what Lookup returns, or the full error message.
 * The first test covers well-formed text, the second one fault per table.
 */
#include "volume/mac/app/Host/ui/strings.h"

#include <gtest/gtest.h>

namespace vantrel::ui {
namespace {

TEST(StringTableTest, ParsesEntriesCommentsAndEscapes) {
  auto t = StringTable::Parse(
      "/* The window's title. */\n"
      "\"Vantrel Volume\" = \"Vantrel-Laufwerk\";\n"
      "// a line comment\n"
      "\"quote \\\"q\\\"\"=\"a\\\\b\\nc\\t\" ; \"again\" = \"first\";\n"
      "\"again\" = \"last\";  /* the last one of a key wins */\n");
  ASSERT_TRUE(t.ok()) << t.status().message();
  // Four statements give three entries, because "again" appears twice and its second value
  // replaces the first.
  EXPECT_EQ(t->size(), 3u);
  EXPECT_EQ(t->Lookup("Vantrel Volume"), "Vantrel-Laufwerk");
  EXPECT_EQ(t->Lookup("quote \"q\""), "a\\b\nc\t");
  EXPECT_EQ(t->Lookup("again"), "last");
  // A key with no translation stands for itself.
  EXPECT_EQ(t->Lookup("This window can be closed."), "This window can be closed.");
  EXPECT_EQ(StringTable().Lookup("x"), "x");
}

TEST(StringTableTest, RefusesAMalformedTableWithTheLineOfItsFault) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"\"a\" = \"b\"\n", "string table, line 2: ';' was expected"},
      {"\"a\" = \"b\";\n\"c\" \"d\";", "string table, line 2: '=' was expected"},
      {"\"a\" = b;", "string table, line 1: a quoted string was expected"},
      {"\"a\" = \"b;\n", "string table, line 2: a quoted string is not closed"},
      {"\"a\" = \"\\x\";", "string table, line 1: unknown escape \\x"},
      {"\n/* open", "string table, line 2: a comment is not closed"},
      {"x", "string table, line 1: a quoted string was expected"},
  };
  for (const Case& c : cases) {
    auto t = StringTable::Parse(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.status().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace vantrel::ui
