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
//           are final unless they ask to be tried later (408, 425, 429) or
//           the token may have changed; everything else is tried again after
//           50 ms, doubling up to 5 s, logging
//           "volume: <method>: <error>; retrying" on attempts 0, 10, 20, ...
//
// A refusal is a Status whose code is the HTTP status and whose text is
// "<method>: <status line>: <trimmed reply body>"; every other failure has
// code 0. Calls end early, failing with ErrClosing, once stopCalls() has been
// called (Close does it before it stops the mount's tasks).
//
// A call made inside a request (request.h) is that request's: it gives up at
// the request's deadline, retries included (ErrGaveUp), and ends at once when
// the request is interrupted (ErrInterrupted) or the mount ends its requests
// (endRequests, ErrClosing). Calls outside any request are the mount's own
// and wait as long as the mount lives.
//
// The token never appears in an error text or a log line.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "volume/client/config.h"
#include "volume/client/request.h"
#include "volume/http/client.h"
#include "volume/proto/codec.h"
#include "volume/util/status.h"
#include "volume/util/stop_fan.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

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

// What one call may wait for: the stop it honours and, inside a request,
// that request (its deadline, and why it ended).
struct CallLimit {
  std::stop_token stop;
  Request* req = nullptr;
};

// Whether the service answers, as the last calls saw it.
struct Reachability {
  int64_t since = 0;  // wall-clock ns since the epoch of the first failure in a row; 0: it answers
  std::string error;  // the last failure's text
};

class ServiceClient;

// Address `at` (counted round) of a comma-separated list of service
// addresses, without surrounding white space or a trailing "/".
std::string ServerOf(const std::string& list, uint32_t at);

// The limit of the calls this thread makes now: inside a request, that
// request, which stopCalls() and endRequests() then end too; outside one,
// callStop() alone. Lives on the stack of the waiting code.
class CallWait {
 public:
  explicit CallWait(ServiceClient& c);
  const CallLimit& limit() const { return limit_; }

 private:
  CallLimit limit_;
  std::optional<StopFan::Callback> onEnd_;
};

// A request of this mount for the scope: the thread's request (made here when
// the front end made none), bounded by the mount's Timeout and ended by
// stopCalls() and endRequests(). The mount's requests open one where they
// begin, so that every wait inside them (calls, listings, fetches) is bound.
class InRequest {
 public:
  explicit InRequest(ServiceClient& c) : wait_(c) {}

 private:
  RequestScope scope_;  // before wait_, which binds the request it installs
  CallWait wait_;
};

class ServiceClient {
 public:
  ServiceClient() = default;
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;
  virtual ~ServiceClient() = default;

  // The access token to send: Token, or the trimmed content of TokenFile
  // (the last good one when the file cannot be read or is empty). The file is
  // read again only when it changed (device, inode, size, modification or
  // change time differ from the last read), or after a refusal that a new
  // token may cure (forgetToken).
  std::string token() EXCLUDES(tokMu);
  void forgetToken() EXCLUDES(tokMu);

  Result<Posted> post(const std::string& method, const std::string& body, std::stop_token st)
      EXCLUDES(tokMu, reachMu);
  Result<Posted> postWithin(const std::string& method, const std::string& body,
                            const CallLimit& lim) EXCLUDES(tokMu, reachMu);

  // post followed through redirections; `delay` runs RPCDelay first. The
  // form without a limit is bound as CallWait says.
  Result<std::string> post1(const std::string& method, const std::string& body, bool delay);
  Result<std::string> post1(const std::string& method, const std::string& body, bool delay,
                            std::stop_token st);
  Result<std::string> post1(const std::string& method, const std::string& body, bool delay,
                            const CallLimit& lim);

  // One service call: the request encoded as a record stream, the reply
  // decoded into *resp (none: the reply is not decoded).
  template <class Req, class Resp>
  Status rpc1(const std::string& method, const Req& req, Resp* resp) {
    CallWait w(*this);
    return rpc1(method, req, resp, w.limit());
  }
  template <class Req, class Resp>
  Status rpc1(const std::string& method, const Req& req, Resp* resp, std::stop_token st) {
    return rpc1(method, req, resp, CallLimit{st, nullptr});
  }
  template <class Req, class Resp>
  Status rpc1(const std::string& method, const Req& req, Resp* resp, const CallLimit& lim) {
    Result<std::string> r = post1(method, proto::Encode(req), true, lim);
    if (!r.ok()) return r.status();
    return resp ? proto::Decode(*r, resp) : Status();
  }

  // rpc1 repeated until it succeeds or fails for good (see retry).
  template <class Req, class Resp>
  Status rpc(const std::string& method, const Req& req, Resp* resp) {
    CallWait w(*this);
    return retry(method, w.limit(), [&] { return rpc1(method, req, resp, w.limit()); });
  }
  // Runs `once` until it succeeds, is refused with a code below 500 that
  // neither asks to be tried later nor tokenMayChange excuses, or the limit
  // ends the waiting (the request's deadline: the last failure, ErrGaveUp).
  Status retry(const std::string& method, const std::function<Status()>& once);
  Status retry(const std::string& method, const CallLimit& lim,
               const std::function<Status()>& once);

  // A 401 that a new token in the token file may cure: not one about the
  // mount number ("unknown client").
  bool tokenMayChange(int code, const std::string& msg) const;

  // Ends every call in flight and every wait between attempts, and fails
  // every later call that has no stop token of its own. Irreversible.
  void stopCalls() {
    calls_.request_stop();
    requestStops_.stop();
  }
  std::stop_token callStop() const { return calls_.get_token(); }

  // Why the service refuses this mount, as the status record shows it, or ""
  // while it answers. Every answer of the service decides anew: a 401 about
  // the token names the token file to check; a 401 "unknown client" means
  // the service no longer knows this mount (a service that keeps another
  // drive refuses every call of it, so none of its bytes are used). Each
  // change is logged once.
  std::string refusal() EXCLUDES(refMu);
  // Ends every request that waits for the service now (it fails with
  // ErrClosing, which requests answer as EIO) and keeps later requests from
  // waiting; the mount's own calls go on. For a front end that goes away
  // (an unmount): nothing it waits for can reach its caller any more.
  // Irreversible.
  void endRequests() {
    requests_.request_stop();
    requestStops_.stop();
  }
  std::stop_token requestsEnded() const { return requests_.get_token(); }
  // Stopped by stopCalls() and by endRequests(): the requests waiting for
  // the mount register here (CallWait), one registration per wait. Spread
  // over per-thread lists, so requests on many cores do not queue on the
  // registration the way they would on one std::stop_source.
  StopFan& requestStops() { return requestStops_; }

  // Whether the service answered the last calls, and since when it has not.
  Reachability reachability() EXCLUDES(reachMu);

  Config conf;  // after defaults; immutable once New has applied them

  std::mutex reachMu;  // guards reach; a leaf
  Reachability reach GUARDED_BY(reachMu);

  std::mutex tokMu;  // guards tok, tokStamp and the reading of the token file; taken alone
  std::string tok GUARDED_BY(tokMu);
  // What the token file looked like when tok was read from it; empty when it
  // must be read again.
  std::optional<std::array<int64_t, 6>> tokStamp GUARDED_BY(tokMu);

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

  // The service's address in use. conf.Server names one, or several separated
  // by commas: processes that serve the same drives from one store. A call
  // that cannot reach the one in use moves the calls after it to the next
  // (compare-and-swap from the place it was sent to, so that many failed
  // calls move on once), and the retry of that call goes there.
  std::string server() const;
  std::atomic<uint32_t> serverAt{0};

  // Set by New from Hello, then read-only: the mount number the mount started
  // with, the drive's name and its identity (sent with every later call, so
  // that a service keeping another drive refuses them).
  uint32_t old = 0;
  std::string drive;
  int64_t volumeID = 0;
  // The key that proves this mount holds the number its Hello asks for, sent
  // with Hello only; set by New before it. A secret: never logged or shown.
  std::string helloKey;

 protected:
  // A wait between attempts (conf.Sleep, or a real sleep); false: stopped.
  bool pause(std::stop_token st, std::chrono::nanoseconds d);
  // The same, cut short at the deadline of the limit's request; false when
  // stopped or when the deadline has come.
  bool pause(const CallLimit& lim, std::chrono::nanoseconds d);

 private:
  Result<Posted> exchangeSeam(const std::string& method, const std::string& body,
                              std::stop_token st);
  // Records what an answer with this HTTP status and text says of the mount.
  void noteAnswer(int status, const std::string& text) EXCLUDES(refMu);

  std::stop_source calls_;
  StopFan requestStops_;

  // A leaf lock: guards refusal_, held for no call and no I/O but the log
  // line of a change. refused_ lets answers skip it while nothing is wrong.
  enum class Refused { kNone, kToken, kMount };
  std::mutex refMu;
  Refused refKind_ GUARDED_BY(refMu) = Refused::kNone;
  std::string refusal_ GUARDED_BY(refMu);
  std::atomic<bool> refused_{false};
  // The failure of a call whose limit ended it.
  Status ended(const std::string& method, const CallLimit& lim) const;
  // Notes what one exchange says about the service's reachability.
  void noteReach(const Status& s) EXCLUDES(reachMu);

  std::stop_source requests_;
};

}  // namespace vantrel::client
