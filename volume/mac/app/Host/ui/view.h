// Our small declarative user-interface layer: what the host application's
// window is made of, as values. A view is an immutable tree; modifiers return
// a new view that wraps the old one, so a description reads top to bottom as
// the window does. Nothing here draws: the renderer (render.h) turns a scene
// into a description and a layout that tests read, and the application's
// main hands the scene to the lifecycle (app.h).
//
// The layer covers what the host window uses and nothing more: texts from
// string keys, a vertical stack, an inset, a fixed width, a font and a
// foreground style carried down to the texts below them, and a window group
// with a title.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::ui {

// A text that is looked up in the application's default string table when
// the view is rendered; with no translation the key itself is shown.
struct LocalizedStringKey {
  std::string key;
};

// The platform's text styles, by role. Sizes are the renderer's business.
enum class Font { kBody, kTitle, kTitle2, kHeadline, kCaption };

// The foreground style of text: the primary colour or the dimmer secondary one.
enum class ShapeStyle { kPrimary, kSecondary };

enum class HorizontalAlignment { kLeading, kCenter, kTrailing };

// Lengths are in points.
struct EdgeInsets {
  double top = 0, leading = 0, bottom = 0, trailing = 0;
  static EdgeInsets All(double v) { return {v, v, v, v}; }
};

class View;

// One node of a view tree. Built through the functions below, read by the
// renderer; never changed after it is made.
struct Node {
  enum class Kind { kText, kVStack, kPadding, kFrame, kFont, kForeground };
  Kind kind = Kind::kText;
  LocalizedStringKey text;                                     // kText
  HorizontalAlignment alignment = HorizontalAlignment::kCenter;  // kVStack, kFrame
  double spacing = 0;                                          // kVStack
  EdgeInsets insets;                                           // kPadding
  std::optional<double> width, height;                         // kFrame: unset is no constraint
  Font font = Font::kBody;                                     // kFont
  ShapeStyle style = ShapeStyle::kPrimary;                     // kForeground
  std::vector<View> children;  // kVStack: all; the others wrap children[0]
};

class View {
 public:
  explicit View(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const Node& node() const { return *node_; }

  // The font of every text below, unless a nearer one says otherwise.
  View font(Font f) const;
  // The foreground style of every text below, unless a nearer one says otherwise.
  View foregroundStyle(ShapeStyle s) const;
  // An inset of `length` points on every edge.
  View padding(double length) const;
  View padding(EdgeInsets insets) const;
  // A frame of a fixed width and/or height; an unset one leaves the child's
  // own size. The child sits in the frame by `alignment`.
  View frame(std::optional<double> width, std::optional<double> height = std::nullopt,
             HorizontalAlignment alignment = HorizontalAlignment::kCenter) const;

 private:
  View Wrap(Node n) const;
  std::shared_ptr<const Node> node_;
};

View Text(LocalizedStringKey key);
// Children top to bottom, `spacing` points apart, aligned by `alignment`.
View VStack(HorizontalAlignment alignment, double spacing, std::vector<View> children);

// A scene: one window group, its title and its content.
struct WindowGroup {
  LocalizedStringKey title;
  View content;
};

}  // namespace vantrel::ui
