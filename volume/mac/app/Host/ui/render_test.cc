/*
 * Checks the renderer against sizes that can be worked out by hand. Round supplies the metrics,
 * LayOut computes the boxes, and Geometry turns each box back into its Dump line, so the table of
 * cases can state its expectations as plain text. A second test follows translated texts through
 * both Describe and LayOut.
 */
#include "volume/mac/app/Host/ui/render.h"

#include <gtest/gtest.h>

namespace vantrel::ui {
namespace {

// Metrics with round numbers: every character 10 points wide, lines 20 tall
// (30 in the title-2 font).
TextMetrics Round() {
  // Only the body and title-2 faces are replaced; the other fonts keep their default metrics.
  TextMetrics m;
  m.body = {10, 10, 20};
  m.title2 = {15, 10, 30};
  return m;
}

// The boxes of a layout as "kind x,y wxh", for comparing geometry only.
std::vector<std::string> Geometry(const Layout& l) {
  std::vector<std::string> out;
  for (const Box& b : l.boxes) {
    // Dumping a layout of this single box gives a window line and the box's line. The cut drops
    // the first line and the two spaces per depth, and pop_back the final newline.
    std::string line = Dump({"", 0, 0, {b}});
    out.push_back(line.substr(line.find('\n') + 1 + static_cast<size_t>(b.depth) * 2));
    out.back().pop_back();
  }
  return out;
}

TEST(RenderTest, LaysOutStacksPaddingsAndFrames) {
  // In the wrapping case the frame's 56 less insets of 2 and 4 offers 50, so "aa bb" fits and "cc"
  // wraps; two lines of 20 plus insets of 1 and 3 make 44. In the last case kTitle2 was applied
  // first and so sits closest to the text, which is why it beats the outer kBody.
  struct Case {
    const char* name;
    View view;
    std::vector<std::string> boxes;
    double width, height;
  } cases[] = {
      {"a stack aligns narrower children by its alignment, spacing between them",
       VStack(HorizontalAlignment::kTrailing, 5, {Text({"abcd"}), Text({"ab"})}), 
       {"vstack 0,0 40x45", "text 0,0 40x20 body primary \"abcd\"",
        "text 20,25 20x20 body primary \"ab\""},
       40, 45},
      {"a fixed width centres a narrower child and takes no height of its own",
       Text({"ab"}).frame(100),
       {"frame 0,0 100x20", "text 40,0 20x20 body primary \"ab\""}, 100, 20},
      {"a fixed height centres the child in it vertically",
       Text({"ab"}).frame(std::nullopt, 60),
       {"frame 0,0 20x60", "text 0,20 20x20 body primary \"ab\""}, 20, 60},
      {"a padding offers the child the width less its insets, and wraps it",
       Text({"aa bb cc"}).padding(EdgeInsets{1, 2, 3, 4}).frame(56, std::nullopt,
                                                                  HorizontalAlignment::kLeading),
       {"frame 0,0 56x44", "padding 0,0 56x44",
        "text 2,1 50x40 body primary \"aa bb cc\" (2 lines)"},
       56, 44},
      {"a word wider than the offered width keeps a line of its own",
       Text({"a abcdefgh b"}).frame(50),
       {"frame 0,0 50x60", "text -15,0 80x60 body primary \"a abcdefgh b\" (3 lines)"}, 50, 60},
      {"the nearest font and style win",
       Text({"ab"}).font(Font::kTitle2).foregroundStyle(ShapeStyle::kSecondary).font(Font::kBody),
       {"text 0,0 20x30 title2 secondary \"ab\""}, 20, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty table makes the texts show as their keys, so widths follow from the strings in the
    // cases.
    Layout l = LayOut({{"w"}, c.view}, StringTable(), Round());
    EXPECT_EQ(Geometry(l), c.boxes);
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.height, c.height);
  }
}

TEST(RenderTest, ResolvesTextsAndTheTitleThroughTheTable) {
  StringTable de({{"Hello", "Hallo"}, {"Title", "Titel"}});
  WindowGroup scene{{"Title"}, VStack(HorizontalAlignment::kLeading, 0,
                                      {Text({"Hello"}), Text({"Untranslated"})})};
  EXPECT_EQ(Describe(scene, de),
            "windowGroup title \"Titel\"\n"
            "  vstack alignment leading, spacing 0\n"
            "    text \"Hallo\" key \"Hello\"\n"
            "    text \"Untranslated\"\n");
  Layout l = LayOut(scene, de, Round());
  EXPECT_EQ(l.title, "Titel");
  // The stack's own box comes first, so the texts are at 1 and 2; a wrong count must stop the test
  // before they are indexed.
  ASSERT_EQ(l.boxes.size(), 3u);
  EXPECT_EQ(l.boxes[1].text, "Hallo");
  EXPECT_EQ(l.boxes[1].width, 50);  // measured as shown, not as keyed
  EXPECT_EQ(l.boxes[2].text, "Untranslated");
}

}  // namespace
}  // namespace vantrel::ui
