// A scriptable service on 127.0.0.1 for the service client's tests: every
// POST of "/c/<method>" is recorded (method, headers, body) and answered by
// the reply function, which tests replace at will. By default it answers 200
// with an empty body.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "volume/util/thread_annotations.h"

namespace vantrel::client::testing {

struct SeenCall {
  std::string method;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  // The first value of a header (names compared without case), or "".
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

struct FakeReply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

class FakeService {
 public:
  using Answer = std::function<FakeReply(const SeenCall& call)>;

  FakeService();
  ~FakeService();  // stops the server and joins its threads
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>", without trailing "/".
  std::string url() const;
  void answer(Answer a) EXCLUDES(mu_);

  std::vector<SeenCall> calls() EXCLUDES(mu_);
  int count(const std::string& method) EXCLUDES(mu_);

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;

  std::mutex mu_;  // leaf: guards answer_, calls_; not held while answering
  Answer answer_ GUARDED_BY(mu_);
  std::vector<SeenCall> calls_ GUARDED_BY(mu_);
};

}  // namespace vantrel::client::testing
