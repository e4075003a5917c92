/*
 * Takes each message the FUSE library logs, strips its line end and leading spaces, and passes it
 * to the mount's log. RouteFuseLog installs OnFuseLog as the library's log function and decides
 * whether a NoticeSummary stands in between. With a summary, each non-blank message goes through
 * it whatever its level; without one, only messages at FUSE_LOG_INFO or more severe are written.
 * The summary has no lock of its own, so routeMu covers both replacing it and calling it.
 */
#include "linux/fuse/fuse_log.h"

#include <fuse_log.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "volume/util/log.h"

namespace vantrel::fuse {
namespace {

bool IsNotice(std::string_view text) {
  size_t start = text.find_first_not_of(' ');
  return start != std::string_view::npos && text.substr(start).starts_with("NOTIFY:");
}

std::mutex routeMu;  // guards summary; a leaf
std::unique_ptr<NoticeSummary> summary;

void Emit(std::string_view line) { LogFrom("fuse", line); }

void OnFuseLog(enum fuse_log_level level, const char* fmt, va_list ap) {
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return;
  // vsnprintf returns the length the whole text needed, not what it stored: for a message of 3000
  // characters n is 3000 while buf holds 1023, so the view is cut to the stored part.
  std::string_view text(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t lead = text.find_first_not_of(' ');
  if (lead == std::string_view::npos) return;
  std::lock_guard<std::mutex> lock(routeMu);
  if (summary) {
    summary->line(text.substr(lead));
  } else if (level <= FUSE_LOG_INFO) {
    Emit(text.substr(lead));
  }
}

}  // namespace

NoticeSummary::NoticeSummary(std::function<void(std::string_view)> out,
                             std::function<int64_t()> seconds)
    : out_(std::move(out)), seconds_(std::move(seconds)) {}

NoticeSummary::~NoticeSummary() { flushCount(); }

void NoticeSummary::flushCount() {
  // Lines that follow no suppressed notices get no count line.
  if (left_ == 0) return;
  out_("NOTIFY: " + std::to_string(left_) + " more notices not shown");
  left_ = 0;
}

void NoticeSummary::line(std::string_view text) {
  if (!IsNotice(text)) {
    flushCount();
    out_(text);
    return;
  }
  int64_t now = seconds_();
  // second_ starts at -1, so the first notice opens a new second. A count still open is written
  // before the new second's first notice, which keeps it next to its own burst.
  if (now != second_) {
    flushCount();
    second_ = now;
    shown_ = 0;
  }
  if (shown_ < kShownPerSecond) {
    shown_++;
    out_(text);
    return;
  }
  left_++;
}

void RouteFuseLog(bool debug) {
  {
    std::lock_guard<std::mutex> lock(routeMu);
    if (debug) {
      summary = std::make_unique<NoticeSummary>(Emit, [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
      });
    } else {
      summary.reset();
    }
  }
  fuse_set_log_func(OnFuseLog);
}

}  // namespace vantrel::fuse
