// The service client's transport on loopback: one POST with a 1 KiB body and
// a 1 KiB reply over the pooled connections, against a fresh client (a new
// connection) per exchange, and the pool shared by several threads.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "volume/http/client.h"

namespace {

using vantrel::http::Client;
using vantrel::http::Request;

class Server {
 public:
  Server() {
    svr_.set_socket_options([](socket_t s) {
      httplib::default_socket_options(s);
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    svr_.Post("/c/Echo", [](const httplib::Request& r, httplib::Response& w) {
      w.set_content(r.body, "application/octet-stream");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    svr_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/c/Echo"; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

Server& TheServer() {
  static Server s;
  return s;
}

const std::string kBody(1024, 'b');

void Post(benchmark::State& state, Client& c) {
  Request req;
  req.method = "POST";
  req.url = TheServer().url();
  req.body = kBody;
  auto r = c.Do(req);
  if (!r.ok() || r->status != 200) state.SkipWithError("exchange failed");
}

void BM_PostPooled(benchmark::State& state) {
  static Client* c = new Client();  // shared by the benchmark's threads
  for (auto _ : state) Post(state, *c);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostPooled)->ThreadRange(1, 8)->UseRealTime();

void BM_PostNewConnection(benchmark::State& state) {
  for (auto _ : state) {
    Client c;
    Post(state, c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostNewConnection)->UseRealTime();

}  // namespace
