/*
 * Carries a message from any Logger to one process-wide sink, or to standard error when none is
 * set. log() copies the sink pointer under the lock and calls the sink after releasing it, so the
 * sink stays alive if setSink replaces it meanwhile. A sink gets the format and arguments apart;
 * only the standard-error path renders them here.
 */
#include "extension/platform/logger.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace vantrel::fskit {
namespace {

std::mutex sinkMu;  // a leaf; guards sinkPtr, never held while a sink runs
std::shared_ptr<const LogSink> sinkPtr;

}  // namespace

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "?";
}

std::string LogRecord::text() const {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    auto take = [&](std::string_view spec) {
      if (format.compare(i, spec.size(), spec) != 0) return false;
      // Once the arguments are used up, a further placeholder vanishes from the line.
      if (next < args.size()) {
        const auto& a = args[next++];
        if (const auto* s = std::get_if<std::string>(&a)) {
          out += *s;
        } else {
          out += std::to_string(std::get<uint64_t>(a));
        }
      }
      // The loop adds the last step: a "%llu" at 11 moves i to 14, then 15.
      i += spec.size() - 1;
      return true;
    };
    if (format[i] == '%' && (take("%{public}s") || take("%llu") || take("%s"))) continue;
    out += format[i];
  }
  return out;
}

void Logger::log(LogLevel level, std::string format,
                 std::vector<std::variant<std::string, uint64_t>> args) const {
  LogRecord r{subsystem_, category_, level, std::move(format), std::move(args)};
  std::shared_ptr<const LogSink> s;
  {
    std::lock_guard<std::mutex> l(sinkMu);
    s = sinkPtr;
  }
  // setSink(nullptr) stores a pointer to an empty function, so both are tested.
  if (s && *s) {
    (*s)(r);
    return;
  }
  std::fprintf(stderr, "%s[%s] %s: %s\n", r.subsystem.c_str(), r.category.c_str(), levelName(level),
               r.text().c_str());
}

void Logger::setSink(LogSink sink) {
  auto p = std::make_shared<const LogSink>(std::move(sink));
  std::lock_guard<std::mutex> l(sinkMu);
  sinkPtr = std::move(p);
}

}  // namespace vantrel::fskit
