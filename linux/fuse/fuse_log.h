// The FUSE library's own messages, routed into the mount's log: each as a
// "fuse: ..." line (stamped like the core's lines when the log is a file).
//
// With --debug the library traces every request and every change notice the
// mount sends the kernel. Notices come in bursts (two for each item a Poll
// reports changed: 20,000 lines for 10,000 items at a mount's start), which
// bury the requests; so a burst shows its first notices and then one line
// that counts the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel::fuse {

// Decides which of the library's trace lines are written. Lines go to out;
// the clock is seconds of a steady clock (tests pass their own).
class NoticeSummary {
 public:
  static constexpr int kShownPerSecond = 10;

  NoticeSummary(std::function<void(std::string_view)> out, std::function<int64_t()> seconds);
  ~NoticeSummary();  // writes the count of a burst still open

  void line(std::string_view text);

 private:
  void flushCount();

  std::function<void(std::string_view)> out_;
  std::function<int64_t()> seconds_;
  int64_t second_ = -1;  // the second the shown notices are counted in
  int shown_ = 0;        // notices shown in that second
  int64_t left_ = 0;     // notices left out since the last count was written
};

// Sends the library's messages to the mount's log from now on; with debug,
// through a NoticeSummary. Process-wide; call before the session is made.
void RouteFuseLog(bool debug);

}  // namespace vantrel::fuse
