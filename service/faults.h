// Test-only fault knobs of a running service. They exist only when `serve` is
// started with --test-faults on a loopback address (or a test sets
// Options::testFaults), and let tests of the mount exercise its retries,
// redirections, stall guard and proxy fall-back against the real service:
//   - answer the next N calls of a method with 500, 503 or 421 (with an
//     instance header), or with 408, 425, 429, 401 or 409 (with a message of the
//     test's own, such as "unknown client");
//   - apply the next N calls of a method and lose their replies;
//   - delay the replies of a method;
//   - stall or cut the body of the next N object downloads after some bytes,
//     or answer them with a status (a 503 storm of the store);
//   - fail the next N object uploads, or cut them after some bytes;
//   - answer Sign with Proxy.
// Set through this API in process, or with POST /t/faults (doc/service.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::service {

struct CallFailure {
  int status = 503;
  uint32_t instance = 0;  // sent as the instance header when not 0
  std::string message;    // the reply's text, after the method's name
};

// The statuses a call can be made to fail with.
bool FailableStatus(int status);

// A fault of an object upload (PUT, direct or at a signed URL). Either way
// nothing is stored.
struct UploadFault {
  enum Mode {
    kFail,  // answered with status before the body is read
    kCut,   // after `after` bytes of the body the connection ends, no reply
  } mode = kFail;
  int status = 503;
  int64_t after = 0;
};

struct ObjectFault {
  enum Mode { kStall, kCut, kStatus } mode = kStall;
  int64_t after = 0;                                  // bytes sent before the fault
  std::chrono::milliseconds stall{std::chrono::minutes(10)};  // kStall: how long
  int status = 503;                                   // kStatus: the answer
};

class Faults {
 public:
  // The next count calls of method ("*" for every method) fail with status
  // (FailableStatus), before they are applied. message (when not empty)
  // replaces the reply's text after the method's name.
  void FailCalls(const std::string& method, int status, int count, uint32_t instance = 0,
                 std::string message = "");
  // The next count calls of method ("*" for all) that succeed are applied
  // and their replies lost: the connection ends after the status line, so
  // the caller sees a transport failure and cannot tell whether the call was
  // applied (a Commit then has to be repeated with the same nonce).
  void LoseReplies(const std::string& method, int count);
  // The next count object uploads meet f.
  void BreakUploads(UploadFault f, int count);
  // Every reply of method ("*" for all) waits d before it is sent.
  void DelayCalls(const std::string& method, std::chrono::milliseconds d);
  // The next count object downloads break after `after` bytes.
  void BreakObjects(ObjectFault f, int count);
  void SignWithProxy(bool on);
  void Clear();
  // Applies a JSON text of knobs (the body of POST /t/faults).
  Status SetFromJson(const std::string& json);

  std::optional<CallFailure> TakeFailure(const std::string& method);
  bool TakeLostReply(const std::string& method);
  std::optional<UploadFault> TakeUploadFault();
  std::chrono::milliseconds DelayOf(const std::string& method);
  std::optional<ObjectFault> TakeObjectFault();
  bool signWithProxy();

 private:
  std::mutex mu_;  // leaf: guards everything below
  std::string failMethod_ GUARDED_BY(mu_);
  int failCount_ GUARDED_BY(mu_) = 0;
  CallFailure failure_ GUARDED_BY(mu_);
  std::string delayMethod_ GUARDED_BY(mu_);
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  int objectCount_ GUARDED_BY(mu_) = 0;
  ObjectFault object_ GUARDED_BY(mu_);
  std::string loseMethod_ GUARDED_BY(mu_);
  int loseCount_ GUARDED_BY(mu_) = 0;
  int uploadCount_ GUARDED_BY(mu_) = 0;
  UploadFault upload_ GUARDED_BY(mu_);
  bool signProxy_ GUARDED_BY(mu_) = false;
};

}  // namespace vantrel::service
