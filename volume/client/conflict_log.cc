#include "volume/client/conflict_log.h"

#include <fmt/format.h>

#include <ctime>

namespace vantrel::client {

namespace {

// The length of the valid UTF-8 sequence at the start of s and its code
// point, or 0 when s does not start with one (overlong forms, surrogates and
// code points past U+10FFFF are not valid). Written here rather than taken
// from a library: this is all the decoding the log needs.
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

// Code points that are shown as an escape although they are valid text:
// controls, and format characters that are invisible or reorder what
// follows them.
bool Hides(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff;
}

}  // namespace

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = DecodeUtf8(text.substr(i), &cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (Hides(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string ConflictTime(int64_t unixNs) {
  time_t t = static_cast<time_t>(unixNs / 1'000'000'000);
  if (unixNs < 0 && unixNs % 1'000'000'000 != 0) t -= 1;
  struct tm tm {};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(when) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", when, sign, off / 3600, off % 3600 / 60);
}

std::string ConflictLine(std::string_view time, std::string_view description,
                         std::string_view why) {
  return fmt::format("{}  {}  {}\n", time, EscapeText(description), EscapeText(why));
}

std::string ConflictLogLine(std::string_view description, std::string_view why) {
  return fmt::format("conflict: {}  {}", EscapeText(description), EscapeText(why));
}

std::string ConflictTail(std::string tail, uint64_t total, size_t n) {
  if (total <= n) return tail;
  if (tail.size() > n) tail.erase(0, tail.size() - n);
  size_t nl = tail.find('\n');
  if (nl != std::string::npos) tail.erase(0, nl + 1);
  return tail;
}

std::unique_ptr<File> ConflictLog::appender() {
  if (!dir_) return nullptr;
  Result<std::unique_ptr<File>> f = dir_->Open(kConflictLogFile, OpenMode::kAppend);
  if (!f.ok()) {
    warn(f.status());
    return nullptr;
  }
  return std::move(*f);
}

void ConflictLog::append(File& f, std::string_view line) {
  Status s = f.Write(line);
  if (!s.ok()) warn(s);
}

std::string ConflictLog::tail(size_t n) {
  if (!dir_) return "";
  Result<std::unique_ptr<File>> f = dir_->Open(kConflictLogFile, OpenMode::kRead);
  if (!f.ok()) return "";
  Result<uint64_t> size = (*f)->Size();
  if (!size.ok()) return "";
  // Only the tail is read: the log is never cut, and may have grown long.
  uint64_t from = *size > n ? *size - n : 0;
  Result<std::string> bytes = (*f)->ReadAt(from, static_cast<size_t>(*size - from));
  (void)(*f)->Close();
  if (!bytes.ok()) return "";
  return ConflictTail(std::move(*bytes), *size, n);
}

void ConflictLog::warn(const Status& s) {
  if (warned_.Allow()) {
    Logf("the conflict log {} cannot be written: {}; conflicts are still logged here",
         kConflictLogFile, s.message());
  }
}

}  // namespace vantrel::client
