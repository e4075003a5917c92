// Captures the "volume: " log lines (without the prefix) for the life of the
// object, for tests that check what a failure says. Lines may come from any
// thread; the sink in place before is put back at the end.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "volume/util/log.h"

namespace vantrel::testing {

class LogCapture {
 public:
  LogCapture() {
    prev_ = SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { SetLogSink(prev_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink prev_;
};

}  // namespace vantrel::testing
