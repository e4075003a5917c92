// Names and reasons in conflict log lines: whatever bytes a drive's names and
// a service's reasons hold, a line is one line of printable text that ends
// in its newline, and its escapes read back to exactly the bytes given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "volume/client/conflict_log.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The UTF-8 form of a code point below U+10000 (all that \u escapes carry).
std::string Utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

uint32_t Hex(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

// Reads the escapes back; aborts on anything the escaping cannot produce.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    Check(i + 1 < s.size());
    char k = s[++i];
    if (k == '\\') {
      out += '\\';
    } else if (k == 'n') {
      out += '\n';
    } else if (k == 'r') {
      out += '\r';
    } else if (k == 't') {
      out += '\t';
    } else if (k == 'x') {
      Check(i + 3 <= s.size());
      out += static_cast<char>(Hex(s.substr(i + 1, 2)));
      i += 2;
    } else {
      Check(k == 'u' && i + 5 <= s.size());
      out += Utf8(Hex(s.substr(i + 1, 4)));
      i += 4;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first half is the description, the rest the reason.
  std::string_view what = in.substr(0, size / 2), why = in.substr(size / 2);
  std::string line = vantrel::client::ConflictLine("2026-03-01T14:05:09Z", what, why);
  Check(!line.empty() && line.back() == '\n');
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    Check(c >= 0x20 && c != 0x7f);
  }
  Check(Unescape(vantrel::client::EscapeText(what)) == what);
  Check(Unescape(vantrel::client::EscapeText(why)) == why);
  return 0;
}
