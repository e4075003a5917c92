// The mount's start and end, and the service client under every call.
#include "volume/client/fs.h"

#include <algorithm>
#include <chrono>

#include "volume/util/log.h"

namespace vantrel::client {

Result<std::unique_ptr<FS>> FS::New(Config c) {
  auto fs = std::make_unique<FS>();
  fs->conf = std::move(c);
  Status s = fs->startNamespace();
  if (!s.ok()) {
    fs->Close();
    return s;
  }
  return fs;
}

void FS::Close() {
  {
    std::unique_lock<std::shared_mutex> lk(mu);
    closing = true;
  }
  // Cancels the exchanges in flight (a held Poll among them) and wakes every
  // wait of the tasks, then joins them.
  tasks.Stop();
}

FS::~FS() { Close(); }

Result<std::string> FS::post1(const std::string& method, const std::string& body, bool) {
  std::stop_token stop = tasks.token();
  if (stop.stop_requested()) return Status::Error(method + ": the mount is closing");
  if (!conf.exchange) return Status::Error(method + ": no way to reach the service");
  return conf.exchange(method, body, stop);
}

Status FS::retry(const std::string& method, const std::function<Status()>& once) {
  std::chrono::milliseconds wait(50);
  for (int n = 0;; ++n) {
    Status s = once();
    if (s.ok()) return s;
    // A refusal below 500 is final; transport failures (code 0) and service
    // failures are tried again.
    if (s.code() > 0 && s.code() < 500) return s;
    if (n % 10 == 0) Logf("{}: {}; retrying", method, s.message());
    if (!SleepFor(tasks.token(), wait)) return s;
    wait = std::min<std::chrono::milliseconds>(2 * wait, std::chrono::seconds(5));
  }
}

}  // namespace vantrel::client
