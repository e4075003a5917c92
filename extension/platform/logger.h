// The platform's logger, in the shape the front end uses: one logger per
// (subsystem, category), four levels, and messages whose arguments are marked
// public. Here a line goes to a sink: standard error by default, or what a
// test or host installs. On a Mac the adapter writes to unified logging.
//
// A message is a format and its arguments kept apart, as unified logging
// keeps them: "%{public}s" takes a string argument, "%llu" an unsigned one.
// text() renders the line as a reader sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::fskit {

enum class LogLevel { debug, info, error, fault };

const char* levelName(LogLevel l);

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::info;
  std::string format;  // the static text, as the Mac's log keeps it
  std::vector<std::variant<std::string, uint64_t>> args;
  std::string text() const;  // the format with its arguments put in
};

using LogSink = std::function<void(const LogRecord&)>;

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void log(LogLevel level, std::string format,
           std::vector<std::variant<std::string, uint64_t>> args = {}) const;
  void info(std::string f, std::vector<std::variant<std::string, uint64_t>> a = {}) const {
    log(LogLevel::info, std::move(f), std::move(a));
  }
  void error(std::string f, std::vector<std::variant<std::string, uint64_t>> a = {}) const {
    log(LogLevel::error, std::move(f), std::move(a));
  }
  void debug(std::string f, std::vector<std::variant<std::string, uint64_t>> a = {}) const {
    log(LogLevel::debug, std::move(f), std::move(a));
  }

  // Where every logger of the process writes; an empty sink restores standard
  // error. Safe to call at any time; a line being written goes to either.
  static void setSink(LogSink sink);

 private:
  const std::string subsystem_;
  const std::string category_;
};

}  // namespace vantrel::fskit
