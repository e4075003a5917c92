/*
 * Builds view trees out of nodes that are const once made. Each function fills a fresh Node with
 * its kind and the fields that kind uses; Text makes a leaf, VStack takes its children as a list,
 * and the modifiers hand their node to Wrap.
 */
#include "volume/mac/app/Host/ui/view.h"

namespace vantrel::ui {

// Copying *this copies a shared pointer, so the old view stays usable and its subtree is shared.
// In v.font(a).font(b) the node of b encloses that of a.
View View::Wrap(Node n) const {
  n.children = {*this};
  return View(std::make_shared<const Node>(std::move(n)));
}

View View::font(Font f) const {
  Node n;
  n.kind = Node::Kind::kFont;
  n.font = f;
  return Wrap(std::move(n));
}

View View::foregroundStyle(ShapeStyle s) const {
  Node n;
  n.kind = Node::Kind::kForeground;
  n.style = s;
  return Wrap(std::move(n));
}

View View::padding(double length) const { return padding(EdgeInsets::All(length)); }

View View::padding(EdgeInsets insets) const {
  Node n;
  n.kind = Node::Kind::kPadding;
  n.insets = insets;
  return Wrap(std::move(n));
}

View View::frame(std::optional<double> width, std::optional<double> height,
                 HorizontalAlignment alignment) const {
  Node n;
  n.kind = Node::Kind::kFrame;
  n.width = width;
  n.height = height;
  n.alignment = alignment;
  return Wrap(std::move(n));
}

View Text(LocalizedStringKey key) {
  Node n;
  n.kind = Node::Kind::kText;
  n.text = std::move(key);
  return View(std::make_shared<const Node>(std::move(n)));
}

View VStack(HorizontalAlignment alignment, double spacing, std::vector<View> children) {
  Node n;
  n.kind = Node::Kind::kVStack;
  n.alignment = alignment;
  n.spacing = spacing;
  n.children = std::move(children);
  return View(std::make_shared<const Node>(std::move(n)));
}

}  // namespace vantrel::ui
