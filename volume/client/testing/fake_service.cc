#include "volume/client/testing/fake_service.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

namespace vantrel::client::testing {

struct FakeService::Server {
  httplib::Server svr;
};

std::string SeenCall::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool SeenCall::has(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

FakeService::FakeService() : server_(std::make_unique<Server>()) {
  server_->svr.Post(R"(/c/([A-Za-z]+))", [this](const httplib::Request& r, httplib::Response& w) {
    SeenCall call;
    call.method = r.matches[1];
    for (const auto& [k, v] : r.headers) call.headers.emplace(k, v);
    call.body = r.body;
    Answer a;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
      a = answer_;
    }
    FakeReply reply = a ? a(call) : FakeReply{};
    w.status = reply.status;
    for (const auto& [k, v] : reply.headers) w.set_header(k, v);
    w.set_content(reply.body, "application/octet-stream");
  });
  // Replies go out whole, without waiting for the peer's ACK between their
  // header and body (accepted sockets inherit the option).
  server_->svr.set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  port_ = server_->svr.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->svr.listen_after_bind(); });
  while (!server_->svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One request (no call: it matches no route) served to the end before the
  // test's: the server library sets some of its state up on the first request
  // it serves, and as it is built without the thread sanitizer, two calls
  // served side by side first were reported as a race between its workers.
  httplib::Client(url()).Post("/");
}

FakeService::~FakeService() {
  server_->svr.stop();
  thread_.join();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::answer(Answer a) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(a);
}

std::vector<SeenCall> FakeService::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

int FakeService::count(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& c : calls_) n += c.method == method;
  return n;
}

}  // namespace vantrel::client::testing
