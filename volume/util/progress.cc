/*
 * Formats counts and sizes, and keeps one terminal line up to date. Show and Done share shown_: it
 * is set while text stands on the line, which is what Done has to clear.
 */
#include "volume/util/progress.h"

#include <fmt/format.h>
#include <unistd.h>

namespace vantrel {

std::string WithThousands(int64_t n) {
  // Negating as unsigned gives the right magnitude even for the smallest int64_t.
  std::string digits = std::to_string(n < 0 ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever a multiple of three digits remains: for 1234567, before the "2" and
    // the "5".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string HumanBytes(uint64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, units[u]);
}

ProgressLine::ProgressLine(FILE* out) : ProgressLine(out, ::isatty(::fileno(out)) == 1) {}

void ProgressLine::Show(const std::function<std::string()>& text) {
  if (!active_) return;
  auto now = std::chrono::steady_clock::now();
  if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  shown_ = true;
  // "\r" goes back to the line's start, "\33[K" clears what a longer line left.
  std::fputs(("\r" + text() + "\33[K").c_str(), out_);
  std::fflush(out_);
}

void ProgressLine::Done() {
  if (!shown_) return;
  // The next Show then draws at once, and a second Done writes nothing.
  shown_ = false;
  std::fputs("\r\33[K", out_);
  std::fflush(out_);
}

}  // namespace vantrel
