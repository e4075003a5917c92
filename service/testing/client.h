// A small client of the service for its own tests: encodes and decodes with
// volume/proto and posts with httplib, so that the tests can also send what a
// correct mount never would (bad headers, bodies, keys).
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "volume/proto/codec.h"
#include "volume/proto/headers.h"
#include "volume/proto/records.h"
#include "volume/util/status.h"

namespace vantrel::service::testing {

struct Raw {
  int status = 0;  // 0: no reply (transport failure)
  std::string body;
  httplib::Headers headers;
};

class TestClient {
 public:
  TestClient(const std::string& url, std::string token);

  std::string token;
  uint32_t client = 0;        // sent as the client header when not 0
  std::string drive;          // sent as the drive header when not empty
  std::string proto = "4";    // the protocol header ("" sends none)
  std::string key;            // sent as the mount number's key when not empty
  // A request that gets no reply at all is sent once more on a new
  // connection: the service drops idle connections after its keep-alive
  // time, and one may close just as a request goes out. Off for tests of
  // replies that are broken on purpose.
  bool retryDropped = true;

  Raw Post(const std::string& method, const std::string& body);
  Raw Get(const std::string& path, const httplib::Headers& extra = {});
  Raw Put(const std::string& path, const std::string& body);

  // One call: the reply decoded, or a Status whose code is the HTTP status and
  // whose message is the reply body.
  template <class Req, class Resp>
  Status Call(const std::string& method, const Req& req, Resp* resp) {
    Raw r = Post(method, proto::Encode(req));
    if (r.status != 200) return Status::Error(Trim(r.body), r.status);
    return proto::Decode(r.body, resp);
  }

  // Hello; keeps the number given.
  Result<proto::HelloResp> Hello(const std::string& label, uint32_t want = 0);
  Status PutObject(const std::string& key, const std::string& bytes);
  Result<std::string> GetObject(const std::string& key);

  static std::string Trim(std::string s);

 private:
  httplib::Headers Headers() const;
  std::unique_ptr<httplib::Client> http_;
};

}  // namespace vantrel::service::testing
