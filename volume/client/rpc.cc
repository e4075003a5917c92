// The service client: post, post1, retry and the token.
#include "volume/client/rpc.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <fstream>
#include <iterator>

#include "volume/http/delay.h"
#include "volume/proto/headers.h"
#include "volume/proto/records.h"
#include "volume/util/clock.h"
#include "volume/util/log.h"
#include "volume/util/task.h"

namespace vantrel::client {

namespace {

using std::chrono::milliseconds;

// A token file larger than this is not a token file; reading stops there.
constexpr std::streamsize kMaxTokenFile = 64 << 10;

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The token file's identity and times: a file replaced, rewritten or touched
// since the last read looks different. None when it cannot be looked at.
std::optional<std::array<int64_t, 6>> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return std::array<int64_t, 6>{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                                static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim),
                                static_cast<int64_t>(st.st_mode)};
}

Status Closing(const std::string& method) {
  return Status::Of(ErrClosing, method + ": " + ErrClosing.text);
}

}  // namespace

// Reads the token file again only when its stamp changed. A file that is blank or cannot be read
// leaves the last token in use; conf.Token steps in only while no token has been read at all.
std::string ServiceClient::token() {
  if (conf.TokenFile.empty()) return conf.Token;
  std::lock_guard<std::mutex> lock(tokMu);
  // Taken before the read: if the file is replaced in between, the older stamp is kept and the
  // next call sees a difference and reads again. A stamp taken after the read could hide the new
  // token.
  std::optional<std::array<int64_t, 6>> stamp = StampOf(conf.TokenFile);
  if (stamp && stamp == tokStamp && !tok.empty()) return tok;
  tokStamp = stamp;
  std::ifstream f(conf.TokenFile, std::ios::binary);
  if (f) {
    std::string text(static_cast<size_t>(kMaxTokenFile), '\0');
    f.read(text.data(), kMaxTokenFile);
    text.resize(static_cast<size_t>(f.gcount()));
    if (!f.bad()) {
      std::string_view t = TrimSpace(text);
      if (!t.empty()) tok = std::string(t);
    }
  }
  if (tok.empty()) tok = conf.Token;
  return tok;
}

void ServiceClient::forgetToken() {
  std::lock_guard<std::mutex> lock(tokMu);
  // Only the stamp goes, not tok: the next token() must read the file even if it looks unchanged,
  // but still has the old token if that read yields nothing.
  tokStamp.reset();
}

bool ServiceClient::tokenMayChange(int code, const std::string& msg) const {
  // A 401 with "unknown client" is about the mount's number, which no other token cures; without a
  // token file no other token can turn up. noteAnswer draws the same line.
  return code == 401 && !conf.TokenFile.empty() && msg.find("unknown client") == std::string::npos;
}

bool ServiceClient::pause(std::stop_token st, std::chrono::nanoseconds d) {
  if (conf.Sleep) return conf.Sleep(st, d);
  return SleepFor(st, d);
}

// True means the caller may try again. The sleep is cut to the time left: a 5 s pause with 300 ms
// to go sleeps 300 ms, and the second deadline check then makes the answer false.
bool ServiceClient::pause(const CallLimit& lim, std::chrono::nanoseconds d) {
  if (lim.req && lim.req->deadline() != SteadyTime::max()) {
    auto left = lim.req->deadline() - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    d = std::min<std::chrono::nanoseconds>(d, left);
  }
  return pause(lim.stop, d) && !PastDeadline(lim.req);
}

// Outside a request only the client's own stop ends the call, with no deadline. Inside one, the
// request is bound by conf.Timeout unless it has a bound already, and the callback turns the end
// of all requests into a stop of this request's token, so callees watch a single token.
CallWait::CallWait(ServiceClient& c) {
  limit_.req = CurrentRequest();
  if (!limit_.req) {
    limit_.stop = c.callStop();
    return;
  }
  Request* r = limit_.req;
  r->bound(c.conf.Timeout);
  limit_.stop = r->token();
  onEnd_.emplace(c.requestStops(), [r] { r->end(); });
}

Status ServiceClient::ended(const std::string& method, const CallLimit& lim) const {
  // The client's own stop comes first, so a closing mount is reported as closing even if the
  // request was interrupted as well. WaitEnded needs a request to tell the other cases apart.
  if (calls_.stop_requested() || !lim.req) return Closing(method);
  return WaitEnded(lim.req, method);
}

void ServiceClient::noteReach(const Status& s) {
  // A call given up by its own caller says nothing about the service; one
  // that was refused was answered.
  if (s.Is(ErrClosing) || s.Is(ErrInterrupted)) return;
  std::lock_guard<std::mutex> lock(reachMu);
  // Success and refusals such as a 404 both prove that the service answers, and clear the record.
  // In a run of failures, since keeps the time of the first while error follows the latest.
  if (s.ok() || !(Transient(s) || s.Is(ErrGaveUp))) {
    reach = Reachability{};
    return;
  }
  if (reach.since == 0) reach.since = NowNs();
  reach.error = s.message();
}

Reachability ServiceClient::reachability() {
  std::lock_guard<std::mutex> lock(reachMu);
  return reach;
}

Result<Posted> ServiceClient::exchangeSeam(const std::string& method, const std::string& body,
                                           std::stop_token st) {
  Result<std::string> r = conf.exchange(method, body, st);
  if (!r.ok()) {
    // Only a failure with a status code came from the service as an answer; one with code 0 must
    // not touch the refusal record.
    if (r.status().code() > 0) noteAnswer(r.status().code(), r.status().message());
    return r.status();
  }
  noteAnswer(200, "");
  return Posted{std::move(*r), false};
}

std::string ServiceClient::refusal() {
  // The atomic flag spares the lock while nothing is refused.
  if (!refused_.load()) return "";
  std::lock_guard<std::mutex> lock(refMu);
  return refusal_;
}

void ServiceClient::noteAnswer(int status, const std::string& text) {
  Refused kind = Refused::kNone;
  if (status == 401) {
    // A 200 that clears a standing refusal goes on with kNone. With no refusal standing it returns
    // early, as does a 503, which leaves an earlier refusal in place.
    kind = text.find("unknown client") != std::string::npos ? Refused::kMount : Refused::kToken;
  } else if (status != 200 || !refused_.load()) {
    return;  // other failures say nothing of the token or the mount
  }
  std::string why;
  if (kind == Refused::kMount) {
    why = "the service does not know this mount (" + text +
          "): it keeps another drive now, or lost this mount's number; unmount and mount again";
  } else if (kind == Refused::kToken) {
    why = "the service refuses the token (" + text + "); " +
          (conf.TokenFile.empty() ? std::string("mount again with a valid one")
                                  : "check the token file " + conf.TokenFile);
  }
  std::lock_guard<std::mutex> lock(refMu);
  // Only a change of kind is logged: a hundred 401s of the same kind write one line, though
  // refusal_ takes the text of the latest.
  const bool news = kind != refKind_;
  refKind_ = kind;
  refusal_ = std::move(why);
  refused_.store(kind != Refused::kNone);
  if (news) Logf("{}", kind == Refused::kNone ? "the service answers this mount again" : refusal_);
}

Result<Posted> ServiceClient::post(const std::string& method, const std::string& body,
                                   std::stop_token st) {
  return postWithin(method, body, CallLimit{st, nullptr});
}

// Makes one attempt and never retries: the result is a body, a redirection for post1 to follow, or
// an error for retry to judge. Both ways out through the seam and through HTTP report to
// noteReach.
Result<Posted> ServiceClient::postWithin(const std::string& method, const std::string& body,
                                         const CallLimit& lim) {
  // A request that is already over sends nothing, and conf.Gate is not asked.
  if (lim.stop.stop_requested() || PastDeadline(lim.req)) return ended(method, lim);
  if (conf.Gate) RETURN_IF_ERROR(conf.Gate());
  if (conf.exchange) {
    // The seam knows no deadline: a stop asked at the request's deadline
    // ends its exchange instead.
    std::stop_source seamStop;
    std::stop_callback forward(lim.stop, [&seamStop] { seamStop.request_stop(); });
    std::optional<std::jthread> timer;
    if (lim.req && lim.req->deadline() != SteadyTime::max()) {
      timer.emplace([&seamStop, at = lim.req->deadline()](std::stop_token done) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> l(m);
        // wait_until comes back false both at the deadline and when the timer is told to finish;
        // the second test keeps the latter from stopping the exchange.
        if (!cv.wait_until(l, done, at, [] { return false; }) && !done.stop_requested())
          seamStop.request_stop();
      });
    }
    Result<Posted> r = exchangeSeam(method, body, seamStop.get_token());
    // Destroying the jthread asks it to stop and joins it, so a quick reply does not sit out the
    // deadline.
    timer.reset();
    // A failure after the stop or the deadline is reported as the reason the call ended. A reply
    // that made it is kept, even if late.
    if (!r.ok() && (lim.stop.stop_requested() || PastDeadline(lim.req))) r = ended(method, lim);
    noteReach(r.status());
    return r;
  }

  http::Request req;
  req.method = "POST";
  // Read once, so that the URL and the move to the next server below speak of the same entry.
  const uint32_t at = serverAt.load();
  req.url = ServerOf(conf.Server, at) + "/c/" + method;
  req.body = body;
  req.deadline = kCallDeadline;
  if (lim.req && lim.req->deadline() != SteadyTime::max()) {
    // A request's call ends with the request's time, whatever is left of it.
    auto left = lim.req->deadline() - std::chrono::steady_clock::now();
    // Time may have run out since the check at the top, so left can be zero or negative; the floor
    // of 1 ms keeps the deadline positive. With 300 ms left the call gets about 300 ms.
    req.deadline = std::clamp<std::chrono::nanoseconds>(left, milliseconds(1), kCallDeadline);
  }
  req.stop = lim.stop;
  req.maxBody = kMaxReplyBytes;
  req.followRedirects = false;
  proto::SetHeader(req.headers, proto::kHeaderAuthorization, "Bearer " + token());
  proto::SetHeader(req.headers, proto::kHeaderProto, proto::kProtoVersion);
  if (uint32_t n = num.load(); n != 0) proto::SetHeader(req.headers, proto::kHeaderClient, std::to_string(n));
  if (volumeID != 0) proto::SetHeader(req.headers, proto::kHeaderDrive, std::to_string(volumeID));
  if (method == proto::kHello && !helloKey.empty())
    proto::SetHeader(req.headers, proto::kHeaderClientKey, helloKey);
  // The instance this call is sent with. The exchanges below change inst only while it still holds
  // c, so a slow call cannot undo what another thread has learned since.
  uint32_t c = inst.load();
  if (c != 0) proto::SetHeader(req.headers, proto::kHeaderInstance, std::to_string(c));

  Result<http::Reply> r = hc->Do(req);
  if (!r.ok()) {
    uint32_t expected = c;
    inst.compare_exchange_strong(expected, 0);
    // A call cut off by its caller says nothing about the server, so the position stays. Otherwise
    // it moves on by one, and only from at: ten calls failing together on server 0 lead to server
    // 1, not 10.
    if (!lim.stop.stop_requested()) {
      uint32_t was = at;
      serverAt.compare_exchange_strong(was, at + 1);
    }
    if (lim.stop.stop_requested() || PastDeadline(lim.req)) {
      Status e = ended(method, lim);
      noteReach(e);
      return e;
    }
    Status e = r.status().Wrap(method);
    noteReach(e);
    return e;
  }
  const http::Reply& reply = *r;
  const uint32_t d = proto::ParseInstance(proto::GetHeader(reply.headers, proto::kHeaderInstance));
  // The reply names the instance to use: it is stored and the caller told to send again. A 421
  // without an instance falls through and becomes an ordinary error.
  if (reply.status == 421 && d != 0) {
    inst.store(d);
    noteReach(Status());
    return Posted{{}, true};
  }
  if (reply.status == 200) {
    noteAnswer(200, "");
    uint32_t expected = c;
    if (d != 0) inst.compare_exchange_strong(expected, d);
    noteReach(Status());
    return Posted{std::move(r->body), false};
  }
  // The instance may be gone, so the next call names none. The server position stays, since an
  // answer did arrive.
  if (reply.status >= 500) {
    uint32_t expected = c;
    inst.compare_exchange_strong(expected, 0);
  }
  std::string text = method + ": " + reply.statusLine() + ": " + std::string(TrimSpace(reply.body));
  noteAnswer(reply.status, text);
  Status e = Status::Error(std::move(text), reply.status);
  noteReach(e);
  return e;
}

// Picks entry at modulo the number of entries, so at may grow without limit. For "a,b,c" and at 4,
// n is 3 and want is 1: begin moves to 2 and the result is "b". Trailing slashes go because the
// caller appends "/c/".
std::string ServerOf(const std::string& list, uint32_t at) {
  size_t n = static_cast<size_t>(std::count(list.begin(), list.end(), ',')) + 1;
  size_t want = at % n, begin = 0;
  for (size_t i = 0; i < want; ++i) begin = list.find(',', begin) + 1;
  size_t end = list.find(',', begin);
  std::string one = list.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  std::string_view t = TrimSpace(one);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string ServiceClient::server() const { return ServerOf(conf.Server, serverAt.load()); }

Result<std::string> ServiceClient::post1(const std::string& method, const std::string& body,
                                         bool delay) {
  // w has to outlive the call: its callback is what passes the end of all requests on to it.
  CallWait w(*this);
  return post1(method, body, delay, w.limit());
}

Result<std::string> ServiceClient::post1(const std::string& method, const std::string& body,
                                         bool delay, std::stop_token st) {
  return post1(method, body, delay, CallLimit{st, nullptr});
}

// Follows redirections only; any other failure goes back at once and is left to retry.
Result<std::string> ServiceClient::post1(const std::string& method, const std::string& body,
                                         bool delay, const CallLimit& lim) {
  // Once for the whole call, not for each redirected attempt.
  if (delay) http::Delay(conf.RPCDelay);
  // The instance stored by postWithin goes out with the next attempt. Pauses grow with i: none
  // after attempt 0, 100 ms after attempt 1, 200 ms after attempt 2.
  for (int i = 0; i < kRedirectAttempts; ++i) {
    Result<Posted> r = postWithin(method, body, lim);
    if (!r.ok()) return r.status();
    if (!r->redirected) return std::move(r->body);
    // No pause after the first redirection (it is usually the only one), and
    // none after the last attempt.
    if (i >= 1 && i + 1 < kRedirectAttempts && !pause(lim, milliseconds(100) * i))
      return ended(method, lim);
  }
  return Status::Error(method + ": the service has no instance for this drive yet");
}

Status ServiceClient::retry(const std::string& method, const std::function<Status()>& once) {
  CallWait w(*this);
  return retry(method, w.limit(), once);
}

// Without a deadline this goes on until once succeeds, fails for good or the stop is asked. once
// should use the same limit, so that an attempt under way ends along with the pauses.
Status ServiceClient::retry(const std::string& method, const CallLimit& lim,
                            const std::function<Status()>& once) {
  std::chrono::nanoseconds wait = milliseconds(50);
  for (int n = 0;; ++n) {
    Status s = once();
    // These say that the wait itself is over, so another attempt could not succeed.
    if (s.ok() || s.Is(ErrClosing) || s.Is(ErrInterrupted) || s.Is(ErrGaveUp)) return s;
    // A refusal below 500 is final, unless it asks to be tried later (a
    // front proxy's 408 or 429, a 425) or a new token may cure it.
    const bool newToken = tokenMayChange(s.code(), s.message());
    // A failure with code 0 passes this test and is tried again, whatever Transient says of it.
    if (s.code() > 0 && s.code() < 500 && !Transient(s) && !newToken) return s;
    // Makes the next attempt read the token file even if its stamp is unchanged.
    if (newToken) forgetToken();
    // Logs attempts 0, 10, 20 and so on, so that a long outage does not flood the log.
    if (n % 10 == 0) {
      // The senders' errors begin with the method already.
      const std::string& m = s.message();
      // The colon matters: for method "Watch", "Watch: 503" needs no prefix, while a message
      // starting "Watcher" gets one.
      bool named = m.size() > method.size() && m.starts_with(method) && m[method.size()] == ':';
      Logf("{}{}; retrying", named ? "" : method + ": ", m);
    }
    if (!pause(lim, wait)) {
      // The pause also fails when a stop is asked, and that reason outranks the last failure.
      if (lim.stop.stop_requested() || calls_.stop_requested()) return ended(method, lim);
      // The request's time is up: the last failure says why.
      return Status::Of(ErrGaveUp, s.message() + "; " + GivenUp(lim.req));
    }
    // Pauses run 50, 100, 200, 400, 800, 1600 and 3200 ms, then stay at 5 s.
    wait = std::min<std::chrono::nanoseconds>(2 * wait, std::chrono::seconds(5));
  }
}

}  // namespace vantrel::client
