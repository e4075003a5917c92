#include "service/faults.h"

#include <nlohmann/json.hpp>

namespace vantrel::service {

void Faults::FailCalls(const std::string& method, int status, int count, uint32_t instance) {
  std::lock_guard lk(mu_);
  failMethod_ = method;
  failCount_ = count;
  failure_ = CallFailure{status, instance};
}

void Faults::DelayCalls(const std::string& method, std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  delayMethod_ = method;
  delay_ = d;
}

void Faults::BreakObjects(ObjectFault f, int count) {
  std::lock_guard lk(mu_);
  object_ = f;
  objectCount_ = count;
}

void Faults::SignWithProxy(bool on) {
  std::lock_guard lk(mu_);
  signProxy_ = on;
}

void Faults::Clear() {
  std::lock_guard lk(mu_);
  failCount_ = 0;
  delay_ = std::chrono::milliseconds(0);
  objectCount_ = 0;
  signProxy_ = false;
}

Status Faults::SetFromJson(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::Error("the knobs are not a JSON object", 400);
  try {
    if (j.value("clear", false)) Clear();
    if (j.contains("fail")) {
      const auto& f = j["fail"];
      int status = f.value("status", 503);
      if (status != 500 && status != 503 && status != 421)
        return Status::Error("a failure is 500, 503 or 421", 400);
      FailCalls(f.value("method", std::string("*")), status, f.value("count", 1),
                f.value("instance", 0u));
    }
    if (j.contains("delay")) {
      const auto& d = j["delay"];
      DelayCalls(d.value("method", std::string("*")), std::chrono::milliseconds(d.value("ms", 0)));
    }
    if (j.contains("object")) {
      const auto& o = j["object"];
      ObjectFault f;
      f.mode = o.value("mode", std::string("stall")) == "cut" ? ObjectFault::kCut : ObjectFault::kStall;
      f.after = o.value("after", int64_t{0});
      f.stall = std::chrono::milliseconds(o.value("ms", int64_t{600000}));
      BreakObjects(f, o.value("count", 1));
    }
    if (j.contains("signProxy")) SignWithProxy(j["signProxy"].get<bool>());
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(std::string("bad knob: ") + e.what(), 400);
  }
  return {};
}

std::optional<CallFailure> Faults::TakeFailure(const std::string& method) {
  std::lock_guard lk(mu_);
  if (failCount_ <= 0 || (failMethod_ != "*" && failMethod_ != method)) return std::nullopt;
  failCount_--;
  return failure_;
}

std::chrono::milliseconds Faults::DelayOf(const std::string& method) {
  std::lock_guard lk(mu_);
  if (delayMethod_ == "*" || delayMethod_ == method) return delay_;
  return std::chrono::milliseconds(0);
}

std::optional<ObjectFault> Faults::TakeObjectFault() {
  std::lock_guard lk(mu_);
  if (objectCount_ <= 0) return std::nullopt;
  objectCount_--;
  return object_;
}

bool Faults::signWithProxy() {
  std::lock_guard lk(mu_);
  return signProxy_;
}

}  // namespace vantrel::service
