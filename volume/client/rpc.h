// The service client of a mount: how every call of the service protocol is
// sent, authorised, redirected and retried. The mount object FS is one (it
// derives from ServiceClient), so the mount's code calls rpc1/rpc/post1
// directly.
//
// Senders, from the bottom up:
//   post    one POST of "/c/<method>" with the protocol's headers, under a
//           120 s deadline; learns the service instance from the reply;
//   post1   post followed through "421 + instance" redirections (nine
//           attempts, pausing 100 ms, 200 ms, ... 700 ms between them);
//   rpc1    post1 of an encoded request (after the configured RPCDelay),
//           the reply decoded;
//   rpc     rpc1 until it succeeds or is refused for good: refusals below 500
//           are final unless the token may have changed; everything else is
//           tried again after 50 ms, doubling up to 5 s, logging
//           "volume: <method>: <error>; retrying" on attempts 0, 10, 20, ...
//
// A refusal is a Status whose code is the HTTP status and whose text is
// "<method>: <status line>: <trimmed reply body>"; every other failure has
// code 0. Calls end early, failing with ErrClosing, once stopCalls() has been
// called (Close does it before it stops the mount's tasks).
//
// The token never appears in an error text or a log line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "volume/client/config.h"
#include "volume/http/client.h"
#include "volume/proto/codec.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

// Calls after stopCalls(): "the mount is closing".
extern const ErrorKind ErrClosing;

inline constexpr std::chrono::seconds kCallDeadline{120};
inline constexpr int kRedirectAttempts = 9;
// Largest reply body a call accepts (a listing of millions of names fits).
inline constexpr int64_t kMaxReplyBytes = int64_t{256} << 20;

// What post gives back: the reply body of a 200, or the flag that the
// service redirected the call to another instance (the body is then empty).
struct Posted {
  std::string body;
  bool redirected = false;
};

class ServiceClient {
 public:
  ServiceClient() = default;
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;
  virtual ~ServiceClient() = default;

  // The access token to send: Token, or the trimmed content of TokenFile
  // read now (the last good one when the file cannot be read or is empty).
  std::string token() EXCLUDES(tokMu);

  Result<Posted> post(const std::string& method, const std::string& body, std::stop_token st)
      EXCLUDES(tokMu);

  // post followed through redirections; `delay` runs RPCDelay first. The
  // form without a stop token ends when stopCalls() is called.
  Result<std::string> post1(const std::string& method, const std::string& body, bool delay);
  Result<std::string> post1(const std::string& method, const std::string& body, bool delay,
                            std::stop_token st);

  // One service call: the request encoded as a record stream, the reply
  // decoded into *resp (none: the reply is not decoded).
  template <class Req, class Resp>
  Status rpc1(const std::string& method, const Req& req, Resp* resp) {
    return rpc1(method, req, resp, callStop());
  }
  template <class Req, class Resp>
  Status rpc1(const std::string& method, const Req& req, Resp* resp, std::stop_token st) {
    Result<std::string> r = post1(method, proto::Encode(req), true, st);
    if (!r.ok()) return r.status();
    return resp ? proto::Decode(*r, resp) : Status();
  }

  // rpc1 repeated until it succeeds or fails for good (see retry).
  template <class Req, class Resp>
  Status rpc(const std::string& method, const Req& req, Resp* resp) {
    return retry(method, [&] { return rpc1(method, req, resp); });
  }
  // Runs `once` until it succeeds, is refused with a code below 500 that
  // tokenMayChange does not excuse, or stopCalls() ends the waiting.
  Status retry(const std::string& method, const std::function<Status()>& once);

  // A 401 that a new token in the token file may cure: not one about the
  // mount number ("unknown client").
  bool tokenMayChange(int code, const std::string& msg) const;

  // Ends every call in flight and every wait between attempts, and fails
  // every later call that has no stop token of its own. Irreversible.
  void stopCalls() { calls_.request_stop(); }
  std::stop_token callStop() const { return calls_.get_token(); }

  // Why the service refuses this mount, as the status record shows it, or ""
  // while it answers. Every answer of the service decides anew: a 401 about
  // the token names the token file to check; a 401 "unknown client" means
  // the service no longer knows this mount (a service that keeps another
  // drive refuses every call of it, so none of its bytes are used). Each
  // change is logged once.
  std::string refusal() EXCLUDES(refMu);

  Config conf;  // after defaults; immutable once New has applied them

  std::mutex tokMu;  // guards tok and the reading of the token file; taken alone
  std::string tok GUARDED_BY(tokMu);

  // Service calls. Safe for many threads; reuses its connections. New
  // remakes it when the configuration names a CA file, before any call.
  std::unique_ptr<http::Client> hc = std::make_unique<http::Client>();

  // The mount number from Hello (0 before it), read by every call; changes
  // only in New and rehello.
  std::atomic<uint32_t> num{0};
  // The service instance last learnt, 0 when none. Compare-and-swap updates
  // keep a reply to a request sent under an older instance from overwriting
  // a newer one; only a 421 redirection stores unconditionally.
  std::atomic<uint32_t> inst{0};

  // Set by New from Hello, then read-only: the mount number the mount started
  // with, the drive's name and its identity (sent with every later call, so
  // that a service keeping another drive refuses them).
  uint32_t old = 0;
  std::string drive;
  int64_t volumeID = 0;

 protected:
  // A wait between attempts (conf.Sleep, or a real sleep); false: stopped.
  bool pause(std::stop_token st, std::chrono::nanoseconds d);

 private:
  Result<Posted> exchangeSeam(const std::string& method, const std::string& body,
                              std::stop_token st);
  // Records what an answer with this HTTP status and text says of the mount.
  void noteAnswer(int status, const std::string& text) EXCLUDES(refMu);

  std::stop_source calls_;

  // A leaf lock: guards refusal_, held for no call and no I/O but the log
  // line of a change. refused_ lets answers skip it while nothing is wrong.
  enum class Refused { kNone, kToken, kMount };
  std::mutex refMu;
  Refused refKind_ GUARDED_BY(refMu) = Refused::kNone;
  std::string refusal_ GUARDED_BY(refMu);
  std::atomic<bool> refused_{false};
};

}  // namespace vantrel::client
