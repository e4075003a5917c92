/*
 * Reads the text of a strings file into a map and answers look-ups from it. Parse moves one cursor
 * through the text, statement by statement: blanks and comments are skipped, then a quoted key,
 * '=', a quoted value and ';' have to follow. The first step that fails ends the parse with its
 * message, and the entries gathered until then are dropped.
 */
#include "volume/mac/app/Host/ui/strings.h"

#include <cctype>

namespace vantrel::ui {
namespace {

// A cursor over the text that knows its line, for the messages.
struct Reader {
  std::string_view s;
  size_t i = 0;
  int line = 1;

  bool done() const { return i >= s.size(); }
  char peek() const { return s[i]; }
  // The cursor moves only through here, which keeps line right when a quoted string or a block
  // comment spans lines.
  void step() {
    if (s[i] == '\n') ++line;
    ++i;
  }
  // Skips white space and both kinds of comment; false on an unclosed one.
  bool SkipBlank() {
    while (!done()) {
      // isspace is undefined for negative values, which a plain char holds for UTF-8 bytes where
      // it is signed.
      if (std::isspace(static_cast<unsigned char>(peek()))) {
        step();
      } else if (s.substr(i, 2) == "//") {
        while (!done() && peek() != '\n') step();
      } else if (s.substr(i, 2) == "/*") {
        size_t end = s.find("*/", i + 2);
        if (end == std::string_view::npos) return false;
        while (i < end + 2) step();
      } else {
        break;
      }
    }
    return true;
  }
  Status Fault(const std::string& what) const {
    return Status::Error("string table, line " + std::to_string(line) + ": " + what);
  }
  // A quoted string at the cursor, its escapes resolved.
  Status Quoted(std::string* out) {
    if (done() || peek() != '"') return Fault("a quoted string was expected");
    step();
    out->clear();
    while (!done() && peek() != '"') {
      char c = peek();
      step();
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      // A backslash as the last character falls through to the "not closed" message.
      if (done()) break;
      char e = peek();
      step();
      switch (e) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        default: return Fault(std::string("unknown escape \\") + e);
      }
    }
    if (done()) return Fault("a quoted string is not closed");
    step();
    return Status();
  }
  Status Expect(char c) {
    if (!SkipBlank()) return Fault("a comment is not closed");
    if (done() || peek() != c) return Fault(std::string("'") + c + "' was expected");
    step();
    return Status();
  }
};

}  // namespace

Result<StringTable> StringTable::Parse(std::string_view text) {
  Reader r{text};
  std::map<std::string, std::string> entries;
  for (;;) {
    if (!r.SkipBlank()) return r.Fault("a comment is not closed");
    if (r.done()) break;
    std::string key, value;
    if (Status st = r.Quoted(&key); !st.ok()) return st;
    if (Status st = r.Expect('='); !st.ok()) return st;
    if (!r.SkipBlank()) return r.Fault("a comment is not closed");
    if (Status st = r.Quoted(&value); !st.ok()) return st;
    if (Status st = r.Expect(';'); !st.ok()) return st;
    entries[std::move(key)] = std::move(value);
  }
  return StringTable(std::move(entries));
}

const std::string& StringTable::Lookup(const std::string& key) const {
  auto it = entries_.find(key);
  // On a miss the result refers to the caller's own argument and lives no longer than that.
  return it == entries_.end() ? key : it->second;
}

}  // namespace vantrel::ui
