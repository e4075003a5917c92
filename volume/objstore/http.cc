/*
 * Reads and writes objects through the service's proxy, one HTTP request at a time. Get, GetTo,
 * Put and GetRange all go through ask, which checks the key, passes the gate, builds the headers
 * and turns the reply's status into an Answer or an error. What differs between them is how they
 * read the Answer: Put resolves a 412 and GetRange looks for a 206. Address, token and drive
 * callbacks are asked anew for each request, so their values may change while the store lives.
 */
#include "volume/objstore/http.h"

#include <fmt/format.h>

#include <thread>

#include "volume/http/stall.h"
#include "volume/proto/headers.h"
#include "volume/proto/keys.h"

namespace vantrel::objstore {

namespace {

std::unique_ptr<http::Client> DefaultClient(http::Client* given) {
  if (given) return nullptr;
  http::Options o;
  o.timeout = std::chrono::seconds(300);
  return std::make_unique<http::Client>(o);
}

}  // namespace

// The order of the members matters: own_ is made from o_.Client, and hc_ then picks the given
// client or own_.
HTTP::HTTP(Options o)
    : o_(std::move(o)), own_(DefaultClient(o_.Client)), hc_(o_.Client ? o_.Client : own_.get()) {}

Result<HTTP::Answer> HTTP::ask(const std::string& method, const std::string& key,
                               std::string_view payload, const std::string& range, Sink* sink) {
  // The key becomes a path of the proxy's URL: only keys of the two
  // documented forms, which hold nothing but letters, digits and "/".
  if (!proto::ValidKey(key)) return Status::Error(fmt::format("{:?} is no object key", key));
  // The gate comes after the key check and before the delay and the token, so a refused request
  // costs neither.
  if (o_.Gate) RETURN_IF_ERROR(o_.Gate());
  if (o_.Delay.count() > 0) std::this_thread::sleep_for(o_.Delay);
  http::Request req;
  req.method = method;
  req.url = (o_.BaseFunc ? o_.BaseFunc() : o_.Base) + "/" + key;
  req.body = payload;
  req.maxBody = kMaxObjectBytes;
  req.stop = o_.Stop;
  if (!range.empty()) req.headers.emplace("Range", range);
  if (sink) {
    // first lives in the closure, so Expect is called at most once, ahead of the first piece; a
    // negative declared length is not passed on.
    req.sink = [sink, first = true](const http::Reply& head, std::string_view piece) mutable {
      if (first && head.declared >= 0) sink->Expect(head.declared);
      first = false;
      return sink->Add(piece);
    };
  }
  req.headers.emplace("Authorization", "Bearer " + (o_.TokenFunc ? o_.TokenFunc() : o_.Token));
  proto::SetHeader(req.headers, proto::kHeaderProto, proto::kProtoVersion);
  // 0 means that no number was set yet, and the header is left out.
  if (uint32_t c = client_.load())
    proto::SetHeader(req.headers, proto::kHeaderClient, std::to_string(c));
  if (int64_t d = o_.Drive ? o_.Drive() : 0)
    proto::SetHeader(req.headers, proto::kHeaderDrive, std::to_string(d));
  ASSIGN_OR_RETURN(http::Reply rep, http::DoGuarded(*hc_, std::move(req), o_.Stall));
  if (rep.status == 404) return NotFound(key);
  if (rep.status / 100 == 2) return Answer{std::move(rep.body), rep.status};
  // Handed back as an Answer because Put still has to compare the bytes; a 412 to a GET becomes an
  // error below.
  if (rep.status == 412 && method == "PUT") return Answer{{}, 412};
  return Status::Error(
      fmt::format("object {} {}: {}: {}", method, key, rep.statusLine(), TrimSpace(rep.body)),
      rep.status);
}

Result<std::string> HTTP::Get(const std::string& key) {
  ASSIGN_OR_RETURN(Answer a, ask("GET", key, {}, ""));
  return std::move(a.body);
}

Status HTTP::GetTo(const std::string& key, Sink& sink) {
  return ask("GET", key, {}, "", &sink).status();
}

// A conflict costs a second request that reads the whole stored object. If that read fails, its
// error is the result of the Put.
Status HTTP::Put(const std::string& key, std::string_view bytes) {
  ASSIGN_OR_RETURN(Answer a, ask("PUT", key, bytes, ""));
  if (a.status != 412) return Status();
  // An object with this key exists. The same bytes mean an upload repeated
  // after a crash, which succeeded the first time; only other bytes clash.
  ASSIGN_OR_RETURN(Answer there, ask("GET", key, {}, ""));
  if (there.body == bytes) return Status();
  return Exists(key);
}

Result<RangeReply> HTTP::GetRange(const std::string& key, int64_t offset, int64_t length) {
  ASSIGN_OR_RETURN(Answer a, ask("GET", key, {}, RangeHeader(offset, length)));
  // A proxy that ignores the Range header answers 200 with the full body, and the caller then has
  // to cut the range out.
  return RangeReply{std::move(a.body), a.status != 206};
}

}  // namespace vantrel::objstore
