// Progress of a long task on a terminal: one line, rewritten in place, at
// most ten times a second, and nothing at all when the stream is not a
// terminal (a log file or a pipe gets no carriage returns).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace vantrel {

// 1234567 as "1,234,567".
std::string WithThousands(int64_t n);

// A byte count for people: "512 B", "1.5 KiB", "3.2 GiB".
std::string HumanBytes(uint64_t n);

class ProgressLine {
 public:
  // Shows on out when out is a terminal.
  explicit ProgressLine(FILE* out = stderr);
  ProgressLine(FILE* out, bool active) : out_(out), active_(active) {}
  ~ProgressLine() { Done(); }

  bool active() const { return active_; }
  // Rewrites the line with text() unless it was rewritten less than a tenth
  // of a second ago; text is not called then.
  void Show(const std::function<std::string()>& text);
  // Clears the line, so that what is printed next starts on an empty line.
  void Done();

 private:
  FILE* out_;
  bool active_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace vantrel
