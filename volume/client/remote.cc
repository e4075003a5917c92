/*
 * Moves whole objects and ranges between the mount and the object store, either over signed URLs
 * or through a proxy once the signing service answers that one is to be used. A transfer asks
 * url() for a URL; it comes from the get or put map, from a signing call already under way, or
 * from a new Sign request, and an empty string stands for the proxy. The maps, the table of keys
 * being signed and the proxy flag are shared under mu, which is released during Sign requests and
 * transfers. Presign fills the get map ahead of reads, and a refused URL is forgotten so that the
 * next attempt signs afresh.
 */
#include "volume/client/remote.h"

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "volume/http/stall.h"
#include "volume/proto/keys.h"
#include "volume/util/clock.h"
#include "volume/util/log.h"

namespace vantrel::client {

// Guesses the keys likely to be wanted next by counting up the number after the last slash: "a/8"
// with count 3 gives "a/8", "a/9", "a/10". A key whose tail is empty or not wholly decimal digits
// comes back alone.
std::vector<std::string> following(const std::string& key, size_t count) {
  size_t slash = key.rfind('/');
  if (slash == std::string::npos || slash + 1 == key.size()) return {key};
  std::string_view tail(key.data() + slash + 1, key.size() - slash - 1);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
  if (ec != std::errc() || p != tail.data() + tail.size()) return {key};
  std::string head = key.substr(0, slash + 1);
  std::vector<std::string> out;
  // The second condition ends the list early when n + i wraps past the largest 64-bit number, so
  // no key restarts from zero.
  for (size_t i = 0; i < count && n + i >= n; ++i) out.push_back(head + std::to_string(n + i));
  return out;
}

namespace {

// Keys go to the service for signing and, through the proxy, into URL paths:
// only keys of the two documented forms are sent anywhere.
Status CheckKey(const std::string& key) {
  if (proto::ValidKey(key)) return Status();
  return Status::Error(fmt::format("{:?} is no object key", key));
}

}  // namespace

namespace {

// One request to a signed URL; sink, when given, takes a 2xx body.
Result<ObjReply> SignedRequest(http::Client* hc, const std::function<Status()>& gate,
                               std::chrono::nanoseconds delay, int64_t stall,
                               const std::stop_token& stop, const std::string& method,
                               const std::string& url, std::string_view payload,
                               const std::string& range, objstore::Sink* sink) {
  // The gate comes before the delay and any traffic, so a refusal costs neither.
  if (gate) RETURN_IF_ERROR(gate());
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // A signed URL comes from the service; one that is not plain http(s)
  // (file:, gopher:, ...) would reach something other than a store.
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return Status::Error("a signed URL that is no URL");
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = payload;
  req.deadline = std::chrono::seconds(300);
  req.stop = stop;
  req.maxBody = objstore::kMaxObjectBytes;
  req.hideTarget = true;  // the path of a signed URL may carry its signature
  // Makes the upload create-only: a store that already holds the key answers 412 instead of
  // overwriting it, and Put relies on that answer to tell a repeated upload from a clash.
  if (method == "PUT") req.headers.emplace("If-None-Match", "*");
  if (!range.empty()) req.headers.emplace("Range", range);
  if (sink) {
    req.sink = [sink, first = true](const http::Reply& head, std::string_view piece) mutable {
      // The declared length is announced once, before the first piece is added; a negative value
      // means the reply gave none.
      if (first && head.declared >= 0) sink->Expect(head.declared);
      first = false;
      return sink->Add(piece);
    };
  }
  Result<http::Reply> r = http::DoGuarded(*hc, std::move(req), stall);
  if (!r.ok()) {
    if (r.status().Is(http::ErrBadURL)) return Status::Error("a signed URL that is no URL");
    return r.status();
  }
  // An HTTP refusal such as 403 or 404 is still an ok Result here. Callers must look at the
  // status; only a request that got no usable reply is an error.
  return ObjReply{r->status, std::move(r->body)};
}

}  // namespace

// The returned function copies its arguments, but hc is copied as a bare pointer, so the client
// must outlive it.
ObjExchange HTTPExchange(http::Client* hc, std::function<Status()> gate,
                         std::chrono::nanoseconds delay, int64_t stall, std::stop_token stop) {
  return [=](const std::string& method, const std::string& url, std::string_view payload,
             const std::string& range) -> Result<ObjReply> {
    return SignedRequest(hc, gate, delay, stall, stop, method, url, payload, range, nullptr);
  };
}

ObjStreamExchange HTTPStreamExchange(http::Client* hc, std::function<Status()> gate,
                                     std::chrono::nanoseconds delay, int64_t stall,
                                     std::stop_token stop) {
  return [=](const std::string& url, objstore::Sink& sink) -> Result<ObjReply> {
    return SignedRequest(hc, gate, delay, stall, stop, "GET", url, {}, "", &sink);
  };
}

remote::remote(Options o) : o_(std::move(o)) {}

bool remote::usingProxy() {
  std::lock_guard<std::mutex> l(mu);
  return useProxy;
}

void remote::SetClient(uint32_t number) { o_.proxy->SetClient(number); }

// Needs mu held. True with an empty out means the proxy is in use; true with a URL means it stays
// valid for longer than kURLMargin, so a transfer does not start on one about to expire. False
// sends the caller on to sign.
bool remote::cached(const std::string& key, bool upload, std::string* out) {
  if (useProxy) {
    out->clear();
    return true;
  }
  if (o_.refused && o_.refused()) return false;  // a Sign call says why
  URLMap& m = upload ? put : get;
  auto it = m.find(key);
  if (it == m.end() || it->second.exp - o_.now() <= kURLMargin) return false;
  *out = it->second.url;
  return true;
}

// Needs mu held and at least as many urls as keys, since the two are paired by index. The service
// gives the expiry in seconds while the map keeps nanoseconds, to match o_.now(): 100 becomes
// 100,000,000,000.
void remote::store(URLMap& m, const std::vector<std::string>& keys,
                   const std::vector<std::string>& urls, int64_t expires) {
  // The whole map is dropped rather than its oldest entries, which costs only new Sign calls. The
  // check precedes the insertion, so the map can exceed the bound by one batch.
  if (m.size() > kURLCacheBound) m.clear();
  for (size_t i = 0; i < keys.size(); ++i) m[keys[i]] = signedURL{urls[i], expires * 1'000'000'000};
}

// Claims keys for one signing call; needs mu held. A key already claimed keeps its first owner and
// is erased from the caller's list, as is the second copy of a duplicate, so what remains is
// exactly what this call owns. Each claim must be ended with endSigning, or readers waiting for
// those keys would wait forever.
std::shared_ptr<remote::signing> remote::beginSigning(std::vector<std::string>& keys) {
  auto s = std::make_shared<signing>();
  std::erase_if(keys, [&](const std::string& k) { return !inSign.try_emplace(k, s).second; });
  return s;
}

// Needs mu held, and is called whether signing succeeded or failed. Only entries owned by s go;
// claims of other calls stay. All waiters share one condition variable, so all are woken and each
// checks its own signing.
void remote::endSigning(const std::shared_ptr<signing>& s) {
  std::erase_if(inSign, [&](const auto& e) { return e.second == s; });
  s->done = true;
  signedCond.notify_all();
}

bool remote::awaitSigning(std::unique_lock<std::mutex>& l, const std::string& key,
                          std::string* out) {
  auto it = inSign.find(key);
  if (it == inSign.end()) return false;
  // Waiting gives up the lock and endSigning erases the entry meanwhile, so the iterator cannot be
  // used afterwards; this copy keeps the signing alive.
  std::shared_ptr<signing> s = it->second;
  signedCond.wait(l, [&] { return s->done; });
  // Still false if that signing failed or left the key out, and the caller then signs for itself.
  return cached(key, false, out);
}

// Looks in the cache, then queues on signMu and looks again, because the call that held signMu
// before may have signed this key in its batch. The order is signMu before mu. Waiting for a
// Presign with signMu held cannot deadlock, since Presign does not take signMu.
Result<std::string> remote::url(const std::string& key, bool upload) {
  std::string out;
  {
    std::unique_lock<std::mutex> l(mu);
    if (cached(key, upload, &out)) return out;
    // Being signed ahead (a file just opened): that call's answer serves.
    if (!upload && awaitSigning(l, key, &out)) return out;
  }
  std::lock_guard<std::mutex> one(signMu);
  // Uploads and "blk/" reads sign a run of numbered keys at once, so the next ones are found in
  // the cache; other reads sign just their own key.
  bool batch = upload || key.starts_with("blk/");
  std::vector<std::string> keys = following(key, batch ? kSignBatch : 1);
  std::shared_ptr<signing> mine;
  {
    std::unique_lock<std::mutex> l(mu);
    if (cached(key, upload, &out)) return out;  // signed meanwhile
    if (!upload && awaitSigning(l, key, &out)) return out;
    // Marked, so that a Presign meanwhile leaves the keys that are not
    // being signed yet to this call. (All of them are signed here anyway.)
    if (!upload) {
      // beginSigning erases keys that others own, so it gets a copy; the request below keeps the
      // full list, with the wanted key first.
      std::vector<std::string> marked = keys;
      mine = beginSigning(marked);
    }
  }
  proto::SignReq req;
  (upload ? req.Put : req.Get) = keys;
  Result<proto::SignResp> resp = o_.sign(req);
  std::lock_guard<std::mutex> l(mu);
  // Comes before the error return so that waiters are released on failure too. They cannot look
  // before mu is released, by which time any URLs are stored.
  if (mine) endSigning(mine);
  if (!resp.ok()) return resp.status();
  if (resp->Proxy) {
    useProxy = true;
    return std::string();
  }
  const std::vector<std::string>& urls = upload ? resp->Put : resp->Get;
  if (urls.size() != keys.size())
    return Status::Error(fmt::format("Sign: {} URLs for {} keys", urls.size(), keys.size()));
  store(upload ? put : get, keys, urls, resp->Expires);
  return urls[0];
}

// Best effort: a failed or mismatched answer is dropped without a report, and the read that needs
// the key signs it and gets the error itself.
void remote::Presign(const std::vector<std::string>& keys) {
  std::vector<std::string> want;
  std::shared_ptr<signing> mine;
  {
    std::lock_guard<std::mutex> l(mu);
    if (useProxy) return;
    int64_t now = o_.now();
    for (const auto& k : keys) {
      if (!proto::ValidKey(k)) continue;
      auto it = get.find(k);
      if (it == get.end() || it->second.exp - now <= kURLMargin) want.push_back(k);
    }
    mine = beginSigning(want);
    if (want.empty()) return;
  }
  proto::SignReq req;
  req.Get = want;
  Result<proto::SignResp> resp = o_.sign(req);
  std::lock_guard<std::mutex> l(mu);
  // Whatever the answer, the requests waiting for it look again, and sign
  // for themselves what it left unsigned.
  endSigning(mine);
  if (!resp.ok()) return;
  if (resp->Proxy) {
    useProxy = true;
    return;
  }
  if (resp->Get.size() != want.size()) return;
  store(get, want, resp->Get, resp->Expires);
}

void remote::forget(const std::string& key, bool upload) {
  std::lock_guard<std::mutex> l(mu);
  (upload ? put : get).erase(key);
}

// A length of 0 asks get1 for the whole object.
Result<std::string> remote::Get(const std::string& key) {
  ASSIGN_OR_RETURN(objstore::RangeReply r, get1(key, 0, 0));
  return std::move(r.bytes);
}

Result<objstore::RangeReply> remote::GetRange(const std::string& key, int64_t offset,
                                              int64_t length) {
  return get1(key, offset, length);
}

// Makes at most two attempts, the second only after a 403, which may mean that the cached URL is
// no longer accepted. A 404 is final and leaves the URL cached.
Result<objstore::RangeReply> remote::get1(const std::string& key, int64_t offset, int64_t length) {
  RETURN_IF_ERROR(CheckKey(key));
  std::string range = length > 0 ? objstore::RangeHeader(offset, length) : "";
  ObjReply last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSIGN_OR_RETURN(std::string u, url(key, false));
    if (u.empty()) {
      if (length > 0) return o_.proxy->GetRange(key, offset, length);
      ASSIGN_OR_RETURN(std::string all, o_.proxy->Get(key));
      return objstore::RangeReply{std::move(all), true};
    }
    ASSIGN_OR_RETURN(last, o_.exchange("GET", u, {}, range));
    if (last.status / 100 == 2)
      return objstore::RangeReply{std::move(last.body), last.status != 206};
    if (last.status == 404) return objstore::NotFound(key);
    forget(key, false);
    if (last.status != 403) break;  // a 403 is signed again, once
  }
  return fetchFailed(key, last);
}

Status remote::fetchFailed(const std::string& key, const ObjReply& r) {
  return Status::Error(fmt::format("fetch {}: {}: {}", key, r.status, objstore::TrimSpace(r.body)),
                       r.status);
}

// Without a streaming exchange, or with a proxy that cannot stream, the object is read into memory
// whole and added as a single piece.
Status remote::GetTo(const std::string& key, objstore::Sink& sink) {
  if (!o_.stream) {
    ASSIGN_OR_RETURN(std::string all, Get(key));
    return sink.Add(all);
  }
  RETURN_IF_ERROR(CheckKey(key));
  ObjReply last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSIGN_OR_RETURN(std::string u, url(key, false));
    if (u.empty()) {
      if (auto* s = objstore::Offers<objstore::Streamer>(o_.proxy.get())) return s->GetTo(key, sink);
      ASSIGN_OR_RETURN(std::string all, o_.proxy->Get(key));
      return sink.Add(all);
    }
    // Only a reply that carries the object reaches the sink, so a refusal
    // signed again starts it afresh.
    ASSIGN_OR_RETURN(last, o_.stream(u, sink));
    if (last.status / 100 == 2) return Status();
    if (last.status == 404) return objstore::NotFound(key);
    forget(key, false);
    if (last.status != 403) break;  // a 403 is signed again, once
  }
  return fetchFailed(key, last);
}

Status remote::Put(const std::string& key, std::string_view bytes) {
  RETURN_IF_ERROR(CheckKey(key));
  ASSIGN_OR_RETURN(std::string u, url(key, true));
  if (u.empty()) return o_.proxy->Put(key, bytes);
  // Kept as a Result instead of returning at once on error, so that the URL is forgotten first.
  Result<ObjReply> r = o_.exchange("PUT", u, bytes, "");
  forget(key, true);  // an upload URL is used once, whatever the outcome
  if (!r.ok()) return r.status();
  if (r->status / 100 == 2) return Status();
  if (r->status == 412) {
    // An object with this key exists: the same bytes (an upload repeated
    // after a crash) are a success, other bytes a clash.
    ASSIGN_OR_RETURN(objstore::RangeReply there, get1(key, 0, 0));
    if (there.bytes == bytes) return Status();
    return objstore::Exists(key);
  }
  return Status::Error(
      fmt::format("store {}: {}: {}", key, r->status, objstore::TrimSpace(r->body)), r->status);
}

}  // namespace vantrel::client
