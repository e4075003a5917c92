/*
 * Walks a view tree recursively, either printing each node as declared or computing a box for each
 * text and container. The layout walk hands the offered width, font and style down by value and
 * sizes back up. Its boxes all go into one vector in the Layout: a child is placed as if at the
 * origin, and each enclosing container then shifts the child's whole run of boxes, so coordinates
 * are final only once the outermost call has returned. Dump prints such a finished layout.
 */
#include "volume/mac/app/Host/ui/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace vantrel::ui {
namespace {

// What a font or style modifier passes down to the texts below it.
struct Env {
  Font font = Font::kBody;
  ShapeStyle style = ShapeStyle::kPrimary;
};

// Six significant digits without trailing zeros: 560.0 prints as 560, and 24.5 stays 24.5.
std::string Num(double v) { return fmt::format("{:g}", v); }

// A newline is written as a backslash and an n, so that a text of several paragraphs cannot break
// the one-node-a-line output.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

void DescribeNode(const View& v, const StringTable& strings, int depth, std::string* out) {
  const Node& n = v.node();
  out->append(static_cast<size_t>(depth) * 2, ' ');
  switch (n.kind) {
    case Node::Kind::kText:
      *out += "text " + Quote(strings.Lookup(n.text.key));
      // The key is added only where the lookup changed it, so a translation equal to its key looks
      // the same as a missing one.
      if (strings.Lookup(n.text.key) != n.text.key) *out += " key " + Quote(n.text.key);
      break;
    case Node::Kind::kVStack:
      *out += "vstack alignment " + AlignmentName(n.alignment) + ", spacing " + Num(n.spacing);
      break;
    case Node::Kind::kPadding:
      *out += fmt::format("padding top {}, leading {}, bottom {}, trailing {}", Num(n.insets.top),
                          Num(n.insets.leading), Num(n.insets.bottom), Num(n.insets.trailing));
      break;
    case Node::Kind::kFrame:
      *out += "frame width " + (n.width ? Num(*n.width) : "none") + ", height " +
              (n.height ? Num(*n.height) : "none") + ", alignment " + AlignmentName(n.alignment);
      break;
    case Node::Kind::kFont:
      *out += "font " + FontName(n.font);
      break;
    case Node::Kind::kForeground:
      *out += "foregroundStyle " + StyleName(n.style);
      break;
  }
  *out += "\n";
  // Font and style nodes take an indentation level of their own here, while the layout pass gives
  // them neither a box nor a depth.
  for (const View& c : n.children) DescribeNode(c, strings, depth + 1, out);
}

// Greedy word wrap at `width` points (none: one line per paragraph). A word
// wider than the width keeps a line of its own rather than being cut.
std::vector<std::string> Wrap(const std::string& text, const TextMetrics::Face& face,
                              std::optional<double> width) {
  std::vector<std::string> lines;
  size_t start = 0;
  // One round per paragraph. An empty text or paragraph still yields one empty line, and so takes
  // up one line of height.
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string para = text.substr(start, nl == std::string::npos ? nl : nl - start);
    std::string line;
    size_t i = 0;
    // The bound is inclusive so that a trailing space gives a last, empty word and is kept if it
    // fits. The last word sets i to size + 1, which ends the loop.
    while (i <= para.size()) {
      size_t sp = para.find(' ', i);
      if (sp == std::string::npos) sp = para.size();
      std::string word = para.substr(i, sp - i);
      std::string tried = line.empty() ? word : line + " " + word;
      // A line exactly as wide as the offer still fits: with an advance of 10 and a width of 50,
      // "aa bb" stays together and "cc" goes to the next line. Without the check for an empty
      // line, an overlong first word would push an empty line ahead of itself.
      if (!line.empty() && width && static_cast<double>(tried.size()) * face.advance > *width) {
        lines.push_back(line);
        line = word;
      } else {
        line = tried;
      }
      i = sp + 1;
    }
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// One pass fills one Layout. It holds only references and a pointer, so the table, the metrics and
// the Layout must outlive it.
class LayoutPass {
 public:
  LayoutPass(const StringTable& strings, const TextMetrics& metrics, Layout* out)
      : strings_(strings), metrics_(metrics), out_(out) {}

  // Lays out v offered `width` (none: as wide as it likes) with its top left
  // at (x, y); returns its size. Boxes are appended in order, then moved by
  // the parent once the parent knows where the child goes.
  std::pair<double, double> Run(const View& v, std::optional<double> width, Env env, int depth) {
    const Node& n = v.node();
    switch (n.kind) {
      case Node::Kind::kFont:
        // env is this call's own copy, so the change reaches the views below but no sibling. A
        // modifier nearer the text is applied later and overrides an outer one.
        env.font = n.font;
        return Run(n.children[0], width, env, depth);
      case Node::Kind::kForeground:
        env.style = n.style;
        return Run(n.children[0], width, env, depth);
      case Node::Kind::kText: {
        Box b = Begin(n, depth);
        const TextMetrics::Face& face = metrics_.For(env.font);
        b.text = strings_.Lookup(n.text.key);
        b.lines = Wrap(b.text, face, width);
        // The box is as wide as its longest line, not as wide as the offer, which leaves the
        // parent room to align it.
        for (const std::string& l : b.lines) {
          b.width = std::max(b.width, static_cast<double>(l.size()) * face.advance);
        }
        b.height = static_cast<double>(b.lines.size()) * face.lineHeight;
        b.font = env.font;
        b.style = env.style;
        out_->boxes.push_back(std::move(b));
        // b has been moved from, so the size is read from the stored box.
        return {out_->boxes.back().width, out_->boxes.back().height};
      }
      case Node::Kind::kVStack: {
        size_t self = Open(n, depth);
        // For each child, the index of its first box and its size. Its descendants follow
        // directly, so its run ends where the next child's begins.
        std::vector<std::pair<size_t, std::pair<double, double>>> kids;
        double w = 0, h = 0;
        // Vertical places are settled in this loop, but horizontal ones must wait until the widest
        // child is known.
        for (size_t i = 0; i < n.children.size(); ++i) {
          size_t first = out_->boxes.size();
          auto size = Run(n.children[i], width, env, depth + 1);
          if (i > 0) h += n.spacing;
          // The new child's boxes are still the last ones, so moving up to the end touches no
          // sibling. h already includes the spacing: below a child 20 high with spacing 5, the
          // next starts at 25.
          Move(first, 0, h);
          h += size.second;
          w = std::max(w, size.first);
          kids.push_back({first, size});
        }
        for (size_t i = 0; i < kids.size(); ++i) {
          size_t end = i + 1 < kids.size() ? kids[i + 1].first : out_->boxes.size();
          // With trailing alignment, children 40 and 20 wide in a stack 40 wide shift by 0 and 20.
          MoveRange(kids[i].first, end, Offset(n.alignment, w, kids[i].second.first), 0);
        }
        return Close(self, w, h);
      }
      case Node::Kind::kPadding: {
        size_t self = Open(n, depth);
        const EdgeInsets& e = n.insets;
        std::optional<double> inner;
        // An offer of 56 less insets of 2 and 4 leaves 50. Insets larger than the offer leave 0
        // rather than a negative width, and no offer stays no offer.
        if (width) inner = std::max(0.0, *width - e.leading - e.trailing);
        size_t first = out_->boxes.size();
        auto size = Run(n.children[0], inner, env, depth + 1);
        Move(first, e.leading, e.top);
        return Close(self, size.first + e.leading + e.trailing, size.second + e.top + e.bottom);
      }
      case Node::Kind::kFrame: {
        size_t self = Open(n, depth);
        size_t first = out_->boxes.size();
        // A fixed width replaces the offer from above. A fixed height is not passed down, so it
        // does not limit the child.
        auto size = Run(n.children[0], n.width ? n.width : width, env, depth + 1);
        double w = n.width.value_or(size.first);
        double h = n.height.value_or(size.second);
        // Alignment is horizontal only; vertically the child is centred. A child larger than the
        // frame sticks out: 80 wide, centred in 50, it starts at -15.
        Move(first, Offset(n.alignment, w, size.first), (h - size.second) / 2);
        return Close(self, w, h);
      }
    }
    // Reached only by a kind that no case above handles; it adds no box.
    return {0, 0};
  }

 private:
  static double Offset(HorizontalAlignment a, double outer, double inner) {
    switch (a) {
      case HorizontalAlignment::kLeading: return 0;
      case HorizontalAlignment::kCenter: return (outer - inner) / 2;
      case HorizontalAlignment::kTrailing: return outer - inner;
    }
    return 0;
  }
  static Box Begin(const Node& n, int depth) {
    Box b;
    b.kind = n.kind;
    b.depth = depth;
    return b;
  }
  // Appending the container's box first puts parents before children; Close fills in its size
  // later. The result is an index because the vector may reallocate while children are appended,
  // which would invalidate a reference.
  size_t Open(const Node& n, int depth) {
    out_->boxes.push_back(Begin(n, depth));
    return out_->boxes.size() - 1;
  }
  std::pair<double, double> Close(size_t self, double w, double h) {
    out_->boxes[self].width = w;
    out_->boxes[self].height = h;
    return {w, h};
  }
  // Moves the boxes from `first` to the end by (dx, dy).
  void Move(size_t first, double dx, double dy) { MoveRange(first, out_->boxes.size(), dx, dy); }
  // Adds to the present position, so the shifts of nested containers sum up: 24 from a padding and
  // then 0.5 from the frame around it give x 24.5.
  void MoveRange(size_t first, size_t end, double dx, double dy) {
    for (size_t i = first; i < end; ++i) {
      out_->boxes[i].x += dx;
      out_->boxes[i].y += dy;
    }
  }

  const StringTable& strings_;
  const TextMetrics& metrics_;
  Layout* out_;
};

std::string KindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::kText: return "text";
    case Node::Kind::kVStack: return "vstack";
    case Node::Kind::kPadding: return "padding";
    case Node::Kind::kFrame: return "frame";
    case Node::Kind::kFont: return "font";
    case Node::Kind::kForeground: return "foregroundStyle";
  }
  return "?";
}

}  // namespace

// The reference points into this object and is valid only while it lives.
const TextMetrics::Face& TextMetrics::For(Font f) const {
  switch (f) {
    case Font::kBody: return body;
    case Font::kTitle: return title;
    case Font::kTitle2: return title2;
    case Font::kHeadline: return headline;
    case Font::kCaption: return caption;
  }
  return body;
}

std::string FontName(Font f) {
  switch (f) {
    case Font::kBody: return "body";
    case Font::kTitle: return "title";
    case Font::kTitle2: return "title2";
    case Font::kHeadline: return "headline";
    case Font::kCaption: return "caption";
  }
  return "?";
}

std::string StyleName(ShapeStyle s) {
  return s == ShapeStyle::kSecondary ? "secondary" : "primary";
}

std::string AlignmentName(HorizontalAlignment a) {
  switch (a) {
    case HorizontalAlignment::kLeading: return "leading";
    case HorizontalAlignment::kCenter: return "center";
    case HorizontalAlignment::kTrailing: return "trailing";
  }
  return "?";
}

std::string Describe(const WindowGroup& scene, const StringTable& strings) {
  std::string out = "windowGroup title " + Quote(strings.Lookup(scene.title.key)) + "\n";
  DescribeNode(scene.content, strings, 1, &out);
  return out;
}

// Without a fixed-width frame in the tree, texts break only at their newlines.
Layout LayOut(const WindowGroup& scene, const StringTable& strings, const TextMetrics& metrics) {
  Layout out;
  out.title = strings.Lookup(scene.title.key);
  // A window is offered no size: it takes the size its content asks for.
  auto size = LayoutPass(strings, metrics, &out).Run(scene.content, std::nullopt, Env(), 1);
  out.width = size.first;
  out.height = size.second;
  return out;
}

std::string Dump(const Layout& layout) {
  std::string out = "window " + Quote(layout.title) + " " + Num(layout.width) + "x" +
                    Num(layout.height) + "\n";
  for (const Box& b : layout.boxes) {
    out.append(static_cast<size_t>(b.depth) * 2, ' ');
    out += KindName(b.kind) + " " + Num(b.x) + "," + Num(b.y) + " " + Num(b.width) + "x" +
           Num(b.height);
    if (b.kind == Node::Kind::kText) {
      out += " " + FontName(b.font) + " " + StyleName(b.style) + " " + Quote(b.text);
      if (b.lines.size() > 1) out += fmt::format(" ({} lines)", b.lines.size());
    }
    out += "\n";
  }
  return out;
}

}  // namespace vantrel::ui
