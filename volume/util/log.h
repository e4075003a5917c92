// The core's log: one line per event on standard error, each beginning
// "volume: ". Never pass a token, a signed URL or a query string to it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrel {

// Writes "volume: " + line + "\n" to the current sink (standard error unless a
// test installed one). Thread-safe.
void LogLine(std::string_view line);

// Writes source + ": " + line to standard error the way LogLine does, for
// lines of other sources in the same log (the FUSE library's "fuse: ..."). A
// test's sink receives them as source + ": " + line.
void LogFrom(std::string_view source, std::string_view line);

// Begins every line written to standard error with the local time, as
// "2026-12-30 11:40:18.123 +0100 ": for logs kept in a file. Off by default.
void SetLogTimestamps(bool on);

// The stamp SetLogTimestamps puts in front of a line (without the blank),
// for the current time.
std::string LogTimestamp();

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where log lines go (a test capturing them); an empty function
// restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

// A duration as the log lines print it: "30s", "200ms", "1.5s", "2m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Lets an event through at most once per period (the disk-trouble warnings:
// once per 60 s). Thread-safe.
class RateLimit {
 public:
  explicit RateLimit(std::chrono::nanoseconds period) : period_(period) {}
  bool Allow();

 private:
  std::mutex mu_;  // leaf
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point last_{};
  bool any_ = false;
};

}  // namespace vantrel
