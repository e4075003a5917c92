#include "volume/mac/app/Host/App.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "volume/mac/app/Host/ui/render.h"
#include "volume/util/testing/shell.h"
#include "volume/util/testing/temp_dir.h"

namespace vantrel::host {
namespace {

TEST(HostAppTest, DescribesTheWindowAsDeclared) {
  EXPECT_EQ(ui::Describe(VantrelVolumeApp::body(), ui::StringTable()),
            "windowGroup title \"Vantrel Volume\"\n"
            "  frame width 560, height none, alignment center\n"
            "    padding top 24, leading 24, bottom 24, trailing 24\n"
            "      vstack alignment leading, spacing 12\n"
            "        font title2\n"
            "          text \"Vantrel Volume\"\n"
            "        text \"Switch the file system on once: System Settings > General > Login "
            "Items & Extensions > File System Extensions > Vantrel Volume.\"\n"
            "        text \"Then mount a drive from Terminal: vantrel volume mount "
            "~/vant_volume\"\n"
            "        foregroundStyle secondary\n"
            "          text \"This window can be closed.\"\n");
}

TEST(HostAppTest, LaysOutTheWindowAtItsFixedWidthAsTallAsItsTexts) {
  // The padded stack is half a point narrower than the fixed width, so the
  // frame centres it; the texts keep to the stack's leading edge.
  EXPECT_EQ(ui::Dump(ui::LayOut(VantrelVolumeApp::body(), ui::StringTable())),
            "window \"Vantrel Volume\" 560x170\n"
            "  frame 0,0 560x170\n"
            "    padding 0.5,0 559x170\n"
            "      vstack 24.5,24 511x122\n"
            "        text 24.5,24 126x22 title2 primary \"Vantrel Volume\"\n"
            "        text 24.5,58 511x32 body primary \"Switch the file system on once: System "
            "Settings > General > Login Items & Extensions > File System Extensions > Vantrel "
            "Volume.\" (2 lines)\n"
            "        text 24.5,102 476x16 body primary \"Then mount a drive from Terminal: vantrel "
            "volume mount ~/vant_volume\"\n"
            "        text 24.5,130 182x16 body secondary \"This window can be closed.\"\n");
}

// A translation that is longer than the keys makes the window taller, never
// wider or cut: only its width is fixed. Keys with no translation show as
// themselves.
TEST(HostAppTest, ATranslationChangesTheTextsAndTheHeightOnly) {
  ui::StringTable de({
      {kTitleKey, "Vantrel-Laufwerk"},
      {kEnableKey,
       "Schalten Sie das Dateisystem einmal ein: Systemeinstellungen > Allgemein > Anmeldeobjekte "
       "& Erweiterungen > Dateisystemerweiterungen > Vantrel Volume. Danach bleibt es "
       "eingeschaltet, auch nach einem Neustart des Rechners."},
  });
  ui::Layout plain = ui::LayOut(VantrelVolumeApp::body(), ui::StringTable());
  ui::Layout l = ui::LayOut(VantrelVolumeApp::body(), de);
  EXPECT_EQ(l.title, "Vantrel-Laufwerk");
  EXPECT_EQ(l.width, kWidth);
  EXPECT_GT(l.height, plain.height);
  // The boxes: frame, padding, stack, then the four texts.
  ASSERT_EQ(l.boxes.size(), 7u);
  const ui::Box& stack = l.boxes[2];
  EXPECT_EQ(stack.kind, ui::Node::Kind::kVStack);
  EXPECT_EQ(stack.x - kInset, (kWidth - stack.width - 2 * kInset) / 2);  // centred
  std::vector<std::string> texts;
  double bottom = kInset;
  for (const ui::Box& b : l.boxes) {
    if (b.kind != ui::Node::Kind::kText) continue;
    texts.push_back(b.text);
    EXPECT_EQ(b.x, stack.x);  // leading
    EXPECT_LE(b.width, kWidth - 2 * kInset);
    EXPECT_EQ(b.y, texts.size() == 1 ? kInset : bottom + kSpacing) << b.text;
    bottom = b.y + b.height;
  }
  EXPECT_EQ(l.height, bottom + kInset);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "Vantrel-Laufwerk");
  EXPECT_EQ(texts[1].rfind("Schalten Sie", 0), 0u);
  EXPECT_EQ(texts[2], kMountKey);
  EXPECT_EQ(texts[3], kClosableKey);
}

// The program shows the window it describes, the same whether or not the
// extension is switched on (it never asks), and renders a translation that
// is given to it, or says where the table is broken.
TEST(HostAppTest, TheProgramShowsTheWindowAndChecksATranslation) {
  using vantrel::testing::Sh;
  const std::string bin = VANTREL_HOST_APP_BIN;
  auto ran = Sh("'" + bin + "'");
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.output, ui::Dump(ui::LayOut(VantrelVolumeApp::body(), ui::StringTable())));
  EXPECT_EQ(Sh("'" + bin + "' --describe").output,
            ui::Describe(VantrelVolumeApp::body(), ui::StringTable()));

  std::string dir = vantrel::testing::MakeTempDir("vantrel-host-app");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/de.strings") << "\"Vantrel Volume\" = \"Vantrel-Laufwerk\";\n";
  std::ofstream(dir + "/bad.strings") << "\"Vantrel Volume\" = \"x\"\n\"y\" = \"z\";\n";
  ran = Sh("'" + bin + "' --strings '" + dir + "/de.strings'");
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.output.rfind("window \"Vantrel-Laufwerk\" 560x", 0), 0u) << ran.output;
  ran = Sh("'" + bin + "' --strings '" + dir + "/bad.strings'");
  EXPECT_EQ(ran.code, 2);
  EXPECT_NE(ran.output.find("string table, line 2: ';' was expected"), std::string::npos)
      << ran.output;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vantrel::host
