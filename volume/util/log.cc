/*
 * Builds log lines and hands each to the one process-wide sink, or to standard error when none is
 * set. LogLine and LogFrom both go through Write, which holds the sink's mutex until the line is
 * out, so SetLogSink waits for a line in progress. The stamp switch is an atomic beside that lock.
 * FormatDuration and RateLimit share none of this state.
 */
#include "volume/util/log.h"

#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <cstdio>

namespace vantrel {
namespace {

// A local static is built on first use, so logging works even from another file's static
// initializer.
std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}
LogSink& Sink() {
  static LogSink sink;
  return sink;
}
std::atomic<bool> stamps{false};

// The sink runs with the mutex held, and the mutex is not recursive: a sink must neither log nor
// call SetLogSink.
void Write(std::string_view prefix, std::string_view line) {
  std::lock_guard<std::mutex> lock(SinkMu());
  if (Sink()) {
    // The core's own lines reach a test's sink without their prefix.
    if (prefix == "volume: ") {
      Sink()(line);
    } else {
      Sink()(std::string(prefix).append(line));
    }
    return;
  }
  std::string out;
  if (stamps.load(std::memory_order_relaxed)) out = LogTimestamp() + " ";
  out.append(prefix);
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// Go-style duration text: units h, m, s with a decimal fraction of seconds, or
// ms/µs/ns below one second.
std::string FormatFraction(uint64_t whole, uint64_t frac, int digits, const char* unit) {
  std::string s = std::to_string(whole);
  if (frac != 0) {
    // Zero padding keeps the fraction's place value: 1050 ns arrives as whole 1, frac 50, digits
    // 3, becomes "050", and prints as "1.05µs".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + unit;
}

}  // namespace

void LogLine(std::string_view line) { Write("volume: ", line); }

void LogFrom(std::string_view source, std::string_view line) {
  Write(std::string(source) + ": ", line);
}

void SetLogTimestamps(bool on) { stamps.store(on, std::memory_order_relaxed); }

std::string LogTimestamp() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm local {};
  localtime_r(&tv.tv_sec, &local);
  char day[32], zone[8];
  std::strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  return fmt::format("{}.{:03d} {}", day, static_cast<int>(tv.tv_usec / 1000), zone);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMu());
  LogSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  uint64_t u;
  if (ns < 0) {
    sign = "-";
    // Adding 1 before negating avoids overflow for the smallest int64_t, whose magnitude does not
    // fit in the signed type.
    u = static_cast<uint64_t>(-(ns + 1)) + 1;
  } else {
    u = static_cast<uint64_t>(ns);
  }
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FormatFraction(u / 1000, u % 1000, 3, "µs");
  if (u < 1000000000) return sign + FormatFraction(u / 1000000, u % 1000000, 6, "ms");
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) {
    // Minutes follow hours even when zero: 3600 s prints "1h0m0s".
    out += std::to_string(secs / 3600) + "h";
    secs %= 3600;
    out += std::to_string(secs / 60) + "m";
    secs %= 60;
  } else if (secs >= 60) {
    out += std::to_string(secs / 60) + "m";
    secs %= 60;
  }
  return out + FormatFraction(secs, frac, 9, "s");
}

bool RateLimit::Allow() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // any_ lets the first event through whatever the clock reads. A refused event leaves last_
  // alone, so a steady stream still passes once per period.
  if (any_ && now - last_ < period_) return false;
  any_ = true;
  last_ = now;
  return true;
}

}  // namespace vantrel
