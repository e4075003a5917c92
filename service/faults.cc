/*
 * Holds the armed faults behind one mutex. Setters, called directly or through SetFromJson, arm
 * them; the Take functions hand out one planned fault per matching call until its count reaches
 * zero. The delay and the signing switch have no count and stay until they are changed or cleared.
 * Nothing here breaks a call by itself: the functions answer what should go wrong, and the caller
 * carries it out.
 */
#include "service/faults.h"

#include <nlohmann/json.hpp>

namespace vantrel::service {

namespace {

constexpr size_t kMaxMessage = 1024;

// A method knob matches every method ("*") or the one it names.
bool Matches(const std::string& knob, const std::string& method) {
  return knob == "*" || knob == method;
}

}  // namespace

bool FailableStatus(int status) {
  switch (status) {
    case 500: case 503: case 421:            // retried, or redirected
    case 408: case 425: case 429:            // "try again later"
    case 401: case 409:                      // refusals the mount must tell apart
      return true;
    default:
      return false;
  }
}

// There is one failure knob, not one per method, so a new call replaces the method, count and
// failure together. Counts do not add up: 3 and then 1 leaves 1. The status is not checked here;
// SetFromJson checks it before calling.
void Faults::FailCalls(const std::string& method, int status, int count, uint32_t instance,
                       std::string message) {
  std::lock_guard lk(mu_);
  failMethod_ = method;
  failCount_ = count;
  failure_ = CallFailure{status, instance, std::move(message)};
}

void Faults::LoseReplies(const std::string& method, int count) {
  std::lock_guard lk(mu_);
  loseMethod_ = method;
  loseCount_ = count;
}

void Faults::BreakUploads(UploadFault f, int count) {
  std::lock_guard lk(mu_);
  upload_ = f;
  uploadCount_ = count;
}

// Without a count, this delay goes on for every matching call. Setting it for a second method ends
// it for the first.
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

// Zero counts and a zero delay are enough to disarm the knobs. The method names and fault details
// stay behind, but the Take functions look at the count first, and each setter overwrites its
// details when it arms a knob again.
void Faults::Clear() {
  std::lock_guard lk(mu_);
  failCount_ = 0;
  delay_ = std::chrono::milliseconds(0);
  objectCount_ = 0;
  loseCount_ = 0;
  uploadCount_ = 0;
  signProxy_ = false;
}

// Takes the knobs in a fixed order and arms each through its setter. mu_ must not be held here,
// since Clear and the setters lock it themselves and it is not recursive. When a later knob is
// refused, those before it in the order stay armed.
Status Faults::SetFromJson(const std::string& text) {
  // With exceptions turned off, a text that does not parse gives a discarded value, which the next
  // line turns into a 400.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::Error("the knobs are not a JSON object", 400);
  try {
    // Clearing comes first, so one text can drop the old knobs and arm new ones.
    if (j.value("clear", false)) Clear();
    if (j.contains("fail")) {
      const auto& f = j["fail"];
      int status = f.value("status", 503);
      if (!FailableStatus(status))
        return Status::Error("a failure is 500, 503, 421, 408, 425, 429, 401 or 409", 400);
      std::string message = f.value("message", std::string());
      if (message.size() > kMaxMessage)
        return Status::Error("a failure's message is longer than 1024 bytes", 400);
      FailCalls(f.value("method", std::string("*")), status, f.value("count", 1),
                f.value("instance", 0u), std::move(message));
    }
    if (j.contains("lose")) {
      const auto& l = j["lose"];
      LoseReplies(l.value("method", std::string("*")), l.value("count", 1));
    }
    if (j.contains("upload")) {
      const auto& u = j["upload"];
      UploadFault f;
      std::string mode = u.value("mode", std::string("fail"));
      if (mode != "fail" && mode != "cut") return Status::Error("an upload fault is fail or cut", 400);
      f.mode = mode == "cut" ? UploadFault::kCut : UploadFault::kFail;
      f.status = u.value("status", 503);
      if (f.status < 400 || f.status > 599)
        return Status::Error("a failed upload answers a status from 400 to 599", 400);
      f.after = u.value("after", int64_t{0});
      BreakUploads(f, u.value("count", 1));
    }
    if (j.contains("delay")) {
      const auto& d = j["delay"];
      DelayCalls(d.value("method", std::string("*")), std::chrono::milliseconds(d.value("ms", 0)));
    }
    if (j.contains("object")) {
      const auto& o = j["object"];
      ObjectFault f;
      const std::string mode = o.value("mode", std::string("stall"));
      f.mode = mode == "cut" ? ObjectFault::kCut
               : mode == "status" ? ObjectFault::kStatus
                                  : ObjectFault::kStall;
      f.status = o.value("status", 503);
      f.after = o.value("after", int64_t{0});
      f.stall = std::chrono::milliseconds(o.value("ms", int64_t{600000}));
      BreakObjects(f, o.value("count", 1));
    }
    if (j.contains("signProxy")) SignWithProxy(j["signProxy"].get<bool>());
  } catch (const nlohmann::json::exception& e) {
    // Reached when a field has the wrong JSON type, such as a text for "count"; value() falls back
    // to its default only when the key is absent.
    return Status::Error(std::string("bad knob: ") + e.what(), 400);
  }
  return {};
}

std::optional<CallFailure> Faults::TakeFailure(const std::string& method) {
  std::lock_guard lk(mu_);
  // A call of another method leaves the count alone. With a count of 2 for "Commit", an Alloc in
  // between gets nothing and the next two Commits fail.
  if (failCount_ <= 0 || !Matches(failMethod_, method)) return std::nullopt;
  failCount_--;
  return failure_;
}

// Asking uses the knob up, so the question belongs after a call has succeeded; asked earlier, a
// failing call would spend the count.
bool Faults::TakeLostReply(const std::string& method) {
  std::lock_guard lk(mu_);
  if (loseCount_ <= 0 || !Matches(loseMethod_, method)) return false;
  loseCount_--;
  return true;
}

std::optional<UploadFault> Faults::TakeUploadFault() {
  std::lock_guard lk(mu_);
  if (uploadCount_ <= 0) return std::nullopt;
  uploadCount_--;
  return upload_;
}

std::chrono::milliseconds Faults::DelayOf(const std::string& method) {
  std::lock_guard lk(mu_);
  if (Matches(delayMethod_, method)) return delay_;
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
