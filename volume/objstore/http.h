// `HTTP`, the proxy store: the same objects that signed URLs reach, read and
// written through the service itself (its address followed by "/o") with the
// mount's own access token. No URL cache and no retries; a request in which
// no byte moves for Options::Stall is given up, as at a signed URL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "volume/http/client.h"
#include "volume/objstore/store.h"

namespace vantrel::objstore {

class HTTP : public ProxyStore, public Streamer {
 public:
  struct Options {
    std::string Base;                        // the proxy's address: the service's followed by "/o"
    std::function<std::string()> BaseFunc;   // asked before every request instead when set
    std::string Token;                       // used when TokenFunc is unset
    std::function<std::string()> TokenFunc;  // asked before every request when set
    std::function<Status()> Gate;            // its error is answered instead of a request
    // The client of the requests, which must outlive the store; none: the
    // store makes one whose whole exchange is limited to 300 s.
    http::Client* Client = nullptr;
    std::chrono::nanoseconds Delay{0};  // waited before every request
    std::stop_token Stop;  // asking it ends every request in progress (the mount closing)
    // The drive identity sent with every request when set and not 0, so that
    // a service keeping another drive refuses it rather than serve its bytes.
    std::function<int64_t()> Drive;
    // A request with no byte moved for this long is given up (ErrStalled);
    // 0: no guard, only the client's own limits.
    int64_t Stall = 0;
  };
  explicit HTTP(Options o);

  Result<std::string> Get(const std::string& key) override;
  Status GetTo(const std::string& key, Sink& sink) override;
  Status Put(const std::string& key, std::string_view bytes) override;
  // whole is true unless the proxy answered 206.
  Result<RangeReply> GetRange(const std::string& key, int64_t offset, int64_t length) override;
  void SetClient(uint32_t number) override { client_ = number; }

 private:
  struct Answer {
    std::string body;
    int status = 0;
  };
  // sink, when given, takes the body of a 2xx reply.
  Result<Answer> ask(const std::string& method, const std::string& key, std::string_view payload,
                     const std::string& range, Sink* sink = nullptr);

  const Options o_;
  std::unique_ptr<http::Client> own_;  // when Options::Client is unset
  http::Client* const hc_;
  std::atomic<uint32_t> client_{0};
};

}  // namespace vantrel::objstore
