/*
 * Keeps one request per thread in a thread-local pointer and turns the end of a wait into a
 * status. A RequestScope sets the pointer and puts the outer one back when it goes, so scopes must
 * nest and end on the thread that made them. Waiting code takes its stop token and deadline from
 * CurrentUntil, and WaitEnded then says why the wait came back.
 */
#include "volume/client/request.h"

#include "volume/http/client.h"
#include "volume/http/stall.h"
#include "volume/util/log.h"

namespace vantrel::client {

const ErrorKind ErrClosing{"the mount is closing"};
const ErrorKind ErrInterrupted{"the request was interrupted"};
const ErrorKind ErrGaveUp{"the service did not answer in time"};

namespace {
thread_local Request* current = nullptr;
}  // namespace

void Request::interrupt() {
  // Set before the stop is asked: a waiter woken by the token then finds the flag and answers
  // ErrInterrupted. In the other order it could answer ErrClosing.
  interrupted_ = true;
  stop_.request_stop();
}

void Request::end() { stop_.request_stop(); }

void Request::bound(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return;
  SteadyTime unbounded = SteadyTime::max();
  SteadyTime at = began_ + std::chrono::duration_cast<SteadyTime::duration>(timeout);
  // Only the first bound replaces max(): after bound(5s), a bound(1s) fails the exchange and the
  // deadline stays at began + 5 s.
  deadline_.compare_exchange_strong(unbounded, at);
}

RequestScope::RequestScope() : outer_(current) {
  if (current) {
    current_ = current;
    return;
  }
  own_.emplace();
  current_ = &*own_;
  current = current_;
}

RequestScope::RequestScope(Request* r) : current_(r), outer_(current) { current = r; }

RequestScope::~RequestScope() { current = outer_; }

Request* CurrentRequest() { return current; }

Until CurrentUntil() {
  Until u;
  if (!current) return u;
  u.stop = current->token();
  SteadyTime d = current->deadline();
  if (d != SteadyTime::max())
    u.deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
  return u;
}

Status WaitEnded(const Request* r, const std::string& what) {
  if (r && r->interrupted()) return Status::Of(ErrInterrupted, what + ": " + ErrInterrupted.text);
  if (r && r->ended()) return Status::Of(ErrClosing, what + ": " + ErrClosing.text);
  return Status::Of(ErrGaveUp, what + ": " + GivenUp(r));
}

std::string GivenUp(const Request* r) {
  std::chrono::nanoseconds took{0};
  if (r && r->deadline() != SteadyTime::max()) took = r->deadline() - r->began();
  return "given up after " + FormatDuration(took);
}

bool PastDeadline(const Request* r) {
  return r && r->deadline() != SteadyTime::max() && std::chrono::steady_clock::now() >= r->deadline();
}

bool Transient(const Status& s) {
  if (s.ok()) return false;
  int c = s.code();
  if (c >= 500 || c == 408 || c == 425 || c == 429) return true;
  if (c != 0) return false;
  return s.Is(http::ErrTransport) || s.Is(http::ErrTimeout) || s.Is(http::ErrStalled);
}

}  // namespace vantrel::client
