// The service client: post, post1, retry and the token.
#include "volume/client/rpc.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "volume/http/delay.h"
#include "volume/proto/headers.h"
#include "volume/util/log.h"
#include "volume/util/task.h"

namespace vantrel::client {

const ErrorKind ErrClosing{"the mount is closing"};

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

Status Closing(const std::string& method) {
  return Status::Of(ErrClosing, method + ": " + ErrClosing.text);
}

}  // namespace

std::string ServiceClient::token() {
  if (conf.TokenFile.empty()) return conf.Token;
  std::lock_guard<std::mutex> lock(tokMu);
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

bool ServiceClient::tokenMayChange(int code, const std::string& msg) const {
  return code == 401 && !conf.TokenFile.empty() && msg.find("unknown client") == std::string::npos;
}

bool ServiceClient::pause(std::stop_token st, std::chrono::nanoseconds d) {
  if (conf.Sleep) return conf.Sleep(st, d);
  return SleepFor(st, d);
}

Result<Posted> ServiceClient::exchangeSeam(const std::string& method, const std::string& body,
                                           std::stop_token st) {
  Result<std::string> r = conf.exchange(method, body, st);
  if (!r.ok()) {
    if (r.status().code() > 0) noteAnswer(r.status().code(), r.status().message());
    return r.status();
  }
  noteAnswer(200, "");
  return Posted{std::move(*r), false};
}

std::string ServiceClient::refusal() {
  if (!refused_.load()) return "";
  std::lock_guard<std::mutex> lock(refMu);
  return refusal_;
}

void ServiceClient::noteAnswer(int status, const std::string& text) {
  Refused kind = Refused::kNone;
  if (status == 401) {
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
  const bool news = kind != refKind_;
  refKind_ = kind;
  refusal_ = std::move(why);
  refused_.store(kind != Refused::kNone);
  if (news) Logf("{}", kind == Refused::kNone ? "the service answers this mount again" : refusal_);
}

Result<Posted> ServiceClient::post(const std::string& method, const std::string& body,
                                   std::stop_token st) {
  if (st.stop_requested()) return Closing(method);
  if (conf.Gate) RETURN_IF_ERROR(conf.Gate());
  if (conf.exchange) return exchangeSeam(method, body, st);

  http::Request req;
  req.method = "POST";
  req.url = conf.Server + "/c/" + method;
  req.body = body;
  req.deadline = kCallDeadline;
  req.stop = st;
  req.maxBody = kMaxReplyBytes;
  req.followRedirects = false;
  proto::SetHeader(req.headers, proto::kHeaderAuthorization, "Bearer " + token());
  proto::SetHeader(req.headers, proto::kHeaderProto, proto::kProtoVersion);
  if (uint32_t n = num.load(); n != 0) proto::SetHeader(req.headers, proto::kHeaderClient, std::to_string(n));
  if (volumeID != 0) proto::SetHeader(req.headers, proto::kHeaderDrive, std::to_string(volumeID));
  uint32_t c = inst.load();
  if (c != 0) proto::SetHeader(req.headers, proto::kHeaderInstance, std::to_string(c));

  Result<http::Reply> r = hc->Do(req);
  if (!r.ok()) {
    uint32_t expected = c;
    inst.compare_exchange_strong(expected, 0);
    if (r.status().Is(http::ErrCanceled) && st.stop_requested()) return Closing(method);
    return r.status().Wrap(method);
  }
  const http::Reply& reply = *r;
  const uint32_t d = proto::ParseInstance(proto::GetHeader(reply.headers, proto::kHeaderInstance));
  if (reply.status == 421 && d != 0) {
    inst.store(d);
    return Posted{{}, true};
  }
  if (reply.status == 200) {
    noteAnswer(200, "");
    uint32_t expected = c;
    if (d != 0) inst.compare_exchange_strong(expected, d);
    return Posted{std::move(r->body), false};
  }
  if (reply.status >= 500) {
    uint32_t expected = c;
    inst.compare_exchange_strong(expected, 0);
  }
  std::string text = method + ": " + reply.statusLine() + ": " + std::string(TrimSpace(reply.body));
  noteAnswer(reply.status, text);
  return Status::Error(std::move(text), reply.status);
}

Result<std::string> ServiceClient::post1(const std::string& method, const std::string& body,
                                         bool delay) {
  return post1(method, body, delay, callStop());
}

Result<std::string> ServiceClient::post1(const std::string& method, const std::string& body,
                                         bool delay, std::stop_token st) {
  if (delay) http::Delay(conf.RPCDelay);
  for (int i = 0; i < kRedirectAttempts; ++i) {
    Result<Posted> r = post(method, body, st);
    if (!r.ok()) return r.status();
    if (!r->redirected) return std::move(r->body);
    // No pause after the first redirection (it is usually the only one), and
    // none after the last attempt.
    if (i >= 1 && i + 1 < kRedirectAttempts && !pause(st, milliseconds(100) * i))
      return Closing(method);
  }
  return Status::Error(method + ": the service has no instance for this drive yet");
}

Status ServiceClient::retry(const std::string& method, const std::function<Status()>& once) {
  const std::stop_token st = callStop();
  std::chrono::nanoseconds wait = milliseconds(50);
  for (int n = 0;; ++n) {
    Status s = once();
    if (s.ok() || s.Is(ErrClosing)) return s;
    // A refusal below 500 is final, unless a new token may cure it.
    if (s.code() > 0 && s.code() < 500 && !tokenMayChange(s.code(), s.message())) return s;
    if (n % 10 == 0) {
      // The senders' errors begin with the method already.
      const std::string& m = s.message();
      bool named = m.size() > method.size() && m.starts_with(method) && m[method.size()] == ':';
      Logf("{}{}; retrying", named ? "" : method + ": ", m);
    }
    if (!pause(st, wait)) return Closing(method);
    wait = std::min<std::chrono::nanoseconds>(2 * wait, std::chrono::seconds(5));
  }
}

}  // namespace vantrel::client
