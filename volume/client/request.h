// A request of a front end while the mount answers it: when it began, how
// long it may wait for the service, and whether it has been given up.
//
// A request that waits for the service (a listing not yet fetched, a block
// map, an object) never waits longer than the mount's Timeout from its start,
// and ends at once when its caller gives it up (the kernel's interrupt, sent
// when the calling process gets a signal) or when the mount ends every
// waiting request (an unmount). The front end makes one Request per kernel
// request and installs it with RequestScope on the thread that calls the
// mount; the mount makes one itself where none is installed, so the C
// interface and tests get the same bound. Background work of the mount (the
// poller, look-ahead, write-back) runs outside any request and is not bound:
// it retries for as long as the mount lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "volume/util/status.h"

namespace vantrel::client {

// Calls and waits after the mount began to close, or of a request the mount
// ended: "the mount is closing".
extern const ErrorKind ErrClosing;
// A wait that ended because its request was interrupted by its caller.
extern const ErrorKind ErrInterrupted;  // "the request was interrupted"
// A wait that ended because its request's time was up.
extern const ErrorKind ErrGaveUp;  // "the service did not answer in time"

using SteadyTime = std::chrono::steady_clock::time_point;

class Request {
 public:
  Request() : began_(std::chrono::steady_clock::now()) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The caller gave the request up: every wait of it ends now and the
  // request answers EINTR. Safe from any thread, at any time.
  void interrupt();
  // The mount may not be waited for any more (it is going away): every wait
  // ends now and the request answers EIO. Safe from any thread.
  void end();
  bool interrupted() const { return interrupted_.load(); }
  bool ended() const { return stop_.stop_requested(); }

  // Asked when the request is interrupted or ended.
  std::stop_token token() const { return stop_.get_token(); }

  SteadyTime began() const { return began_; }
  // The point after which the request waits no more: began + timeout, fixed
  // by the first mount that bounds it. SteadyTime::max() when unbounded.
  SteadyTime deadline() const { return deadline_.load(); }
  // Bounds the request by timeout from its start, unless it is bounded
  // already; a timeout of 0 or less leaves it unbounded.
  void bound(std::chrono::nanoseconds timeout);

 private:
  const SteadyTime began_;
  std::atomic<SteadyTime> deadline_{SteadyTime::max()};
  std::atomic<bool> interrupted_{false};
  std::stop_source stop_;
};

// Installs a request as the current one of this thread while it lives. The
// default form keeps the request already installed (an outer scope's) or,
// when there is none, makes and installs one that begins now.
class RequestScope {
 public:
  RequestScope();
  explicit RequestScope(Request* r);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  Request& request() { return *current_; }

 private:
  std::optional<Request> own_;
  Request* current_;
  Request* outer_;
};

// This thread's request, or null outside any.
Request* CurrentRequest();

// What ends a wait of this thread early: the current request's token and
// deadline (steady nanoseconds, 0: none); both empty outside a request.
struct Until {
  std::stop_token stop;
  int64_t deadline = 0;
};
Until CurrentUntil();

// The status a wait of request r ended with, once its token was asked or its
// deadline passed: "<what>: the request was interrupted" (ErrInterrupted),
// "<what>: the mount is closing" (ErrClosing) for an ended request, else
// "<what>: given up after <timeout>" (ErrGaveUp).
Status WaitEnded(const Request* r, const std::string& what);
// "given up after <timeout>", the timeout that bounds r.
std::string GivenUp(const Request* r);
// True when r is bounded and its deadline has passed.
bool PastDeadline(const Request* r);

// A failure worth trying again: the peer was unreachable, overloaded, asked
// to be called later (408, 425, 429, 5xx) or cut the exchange. Refusals,
// missing objects and waits that ended are final.
bool Transient(const Status& s);

}  // namespace vantrel::client
