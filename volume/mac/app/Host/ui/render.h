// The renderer of our UI layer: turns a scene into the two forms that tests
// and the Linux build of the application read instead of pixels.
//
//  - Describe: the view tree as declared, one node a line, indented by
//    depth, with every text resolved through the string table.
//  - Layout: where everything lands. Sizes are proposed from the window down
//    (a frame's fixed width, less a padding's insets) and chosen from the
//    texts up; a text wraps at word boundaries to the width it is offered,
//    measured with fixed advances per font (TextMetrics), so that a longer
//    translation makes a taller window exactly as it would on screen.
//
// Both are plain functions of the scene and the table: no state, no I/O.
#pragma once

#include <string>
#include <vector>

#include "volume/mac/app/Host/ui/strings.h"
#include "volume/mac/app/Host/ui/view.h"

namespace vantrel::ui {

// How wide a character and how tall a line of each font are, in points.
// The defaults follow the platform's sizes for its text styles, with the
// advance of an average character of a proportional face.
struct TextMetrics {
  struct Face {
    double pointSize, advance, lineHeight;
  };
  Face body{13, 7, 16};
  Face title{22, 12, 26};
  Face title2{17, 9, 22};
  Face headline{13, 7.5, 16};
  Face caption{10, 5.5, 13};
  const Face& For(Font f) const;
};

std::string FontName(Font f);
std::string StyleName(ShapeStyle s);
std::string AlignmentName(HorizontalAlignment a);

// The tree as declared, ending in a newline.
std::string Describe(const WindowGroup& scene, const StringTable& strings);

// One laid-out text or container, in window coordinates (origin at the top
// left of the window's content, y downwards).
struct Box {
  Node::Kind kind;
  int depth = 0;  // containers and texts only; font and style carry no box
  double x = 0, y = 0, width = 0, height = 0;
  // Texts: the resolved text, its lines as wrapped, its font and style.
  std::string text;
  std::vector<std::string> lines;
  Font font = Font::kBody;
  ShapeStyle style = ShapeStyle::kPrimary;
};

struct Layout {
  std::string title;  // the window's, resolved
  double width = 0, height = 0;  // of the window's content
  std::vector<Box> boxes;        // depth first, parents before children
};

Layout LayOut(const WindowGroup& scene, const StringTable& strings,
              const TextMetrics& metrics = TextMetrics());

// The layout one box a line, ending in a newline, e.g.
//   window "Vantrel Volume" 560x190
//     frame 0,0 560x190
//       text 24,24 144x22 title2 primary "Vantrel Volume"
std::string Dump(const Layout& layout);

}  // namespace vantrel::ui
