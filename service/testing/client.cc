/*
 * Sends a test's requests through one httplib client and turns the replies into plain values.
 * Post, Get and Put share a path: Headers() builds the headers from the public fields as they
 * stand, Once sends, and From copies the reply out. A test can therefore change a field between
 * two calls and the next request shows it. Hello stores the number it is given, which later
 * requests then carry.
 */
#include "service/testing/client.h"

namespace vantrel::service::testing {

TestClient::TestClient(const std::string& url, std::string tok)
    : token(std::move(tok)), http_(std::make_unique<httplib::Client>(url)) {
  http_->set_read_timeout(60, 0);
  http_->set_keep_alive(true);
  http_->set_tcp_nodelay(true);
}

std::string TestClient::Trim(std::string s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

httplib::Headers TestClient::Headers() const {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  if (!proto.empty()) proto::SetHeader(h, proto::kHeaderProto, proto);
  if (client) proto::SetHeader(h, proto::kHeaderClient, std::to_string(client));
  if (!drive.empty()) proto::SetHeader(h, proto::kHeaderDrive, drive);
  if (!key.empty()) proto::SetHeader(h, proto::kHeaderClientKey, key);
  return h;
}

static Raw From(const httplib::Result& r) {
  Raw out;
  // With no reply the status stays 0, which callers that test for 200 take as a failure.
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  out.headers = r->headers;
  return out;
}

// The service closes connections that stay idle for its keep-alive time; a
// request sent on one just as it closes gets no reply and is sent once more on
// a new connection (calls are safe to repeat: batches are answered again).
template <class F>
static httplib::Result Once(bool again, F&& send) {
  // A result is false only when no reply came; an HTTP error such as 500 is a reply and is not
  // sent again.
  auto r = send();
  if (!r && again) r = send();
  return r;
}

Raw TestClient::Post(const std::string& method, const std::string& body) {
  return From(Once(retryDropped, [&] {
    return http_->Post(("/c/" + method).c_str(), Headers(), body, "application/octet-stream");
  }));
}

Raw TestClient::Get(const std::string& path, const httplib::Headers& extra) {
  httplib::Headers h = Headers();
  // Headers is a multimap: an extra header named like one of the client's own is added beside it,
  // not put in its place.
  for (const auto& [k, v] : extra) h.emplace(k, v);
  return From(Once(retryDropped, [&] { return http_->Get(path.c_str(), h); }));
}

Raw TestClient::Put(const std::string& path, const std::string& body) {
  return From(Once(retryDropped, [&] { return http_->Put(path.c_str(), Headers(), body, "application/octet-stream"); }));
}

Result<proto::HelloResp> TestClient::Hello(const std::string& label, uint32_t want) {
  proto::HelloResp resp;
  RETURN_IF_ERROR(Call(proto::kHello, proto::HelloReq{label, want}, &resp));
  // Reached only on success, so a failed Hello leaves the earlier number in use.
  client = resp.Client;
  return resp;
}

Status TestClient::PutObject(const std::string& key, const std::string& bytes) {
  Raw r = Put("/o/" + key, bytes);
  if (r.status != 200) return Status::Error(Trim(r.body), r.status);
  return {};
}

Result<std::string> TestClient::GetObject(const std::string& key) {
  Raw r = Get("/o/" + key);
  if (r.status != 200) return Status::Error(Trim(r.body), r.status);
  return r.body;
}

}  // namespace vantrel::service::testing
