// `remote`, the object store of a mount that holds no store credentials: the
// service signs URLs for the objects the mount reads and writes (`Sign`, sent
// without retries), the URLs are kept until shortly before they expire, and
// plain GET and PUT requests go to them, each with a stall guard. When the
// service answers that it signs nothing, every later request of the mount
// goes to the service's object proxy instead; there is no way back.
//
// Signed URLs are secrets: they never appear in an error text or a log line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "volume/http/client.h"
#include "volume/objstore/store.h"
#include "volume/proto/records.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

inline constexpr int64_t kURLMargin = int64_t{300'000'000'000};  // a URL is used while more remains
inline constexpr size_t kSignBatch = 32;
inline constexpr size_t kURLCacheBound = 4096;

// The keys signed together with key: count keys numbered on from the number
// after the key's last "/", or the key alone when it does not end in one.
std::vector<std::string> following(const std::string& key, size_t count);

// One exchange with a signed URL: the status and body of the reply, or the
// failure (never naming the URL). range is empty or a Range header value.
struct ObjReply {
  int status = 0;
  std::string body;
};
using ObjExchange =
    std::function<Result<ObjReply>(const std::string& method, const std::string& url,
                                   std::string_view payload, const std::string& range)>;

// Requests to signed URLs over hc, each with the stall guard (stall: the
// time without a byte moved after which it is given up) and a 300 s
// deadline. gate, when set, is asked first and its error answered instead;
// delay is waited before each request. Only http and https URLs are used;
// anything else is "a signed URL that is no URL", and no error names a URL.
// Asking stop ends every request in progress at once (the mount closing).
ObjExchange HTTPExchange(http::Client* hc, std::function<Status()> gate,
                         std::chrono::nanoseconds delay, int64_t stall, std::stop_token stop = {});

// A GET of a signed URL whose 2xx body goes to the sink as it arrives (the
// reply's body is then empty); other replies keep their body.
using ObjStreamExchange =
    std::function<Result<ObjReply>(const std::string& url, objstore::Sink& sink)>;
// The same requests as HTTPExchange, streamed.
ObjStreamExchange HTTPStreamExchange(http::Client* hc, std::function<Status()> gate,
                                     std::chrono::nanoseconds delay, int64_t stall,
                                     std::stop_token stop = {});

using objstore::ProxyStore;

class remote : public objstore::Store,
               public objstore::Ranger,
               public objstore::Presigner,
               public objstore::ClientNumbered,
               public objstore::RowsReporter,
               public objstore::Streamer {
 public:
  struct Options {
    // The service call Sign through the call that does not retry.
    std::function<Result<proto::SignResp>(const proto::SignReq&)> sign;
    // The service's object proxy.
    std::unique_ptr<ProxyStore> proxy;
    // Requests to signed URLs (the stall-guarded HTTP exchange in a mount).
    ObjExchange exchange;
    // Streamed GETs of signed URLs; none: GetTo receives the whole object
    // through exchange and hands it over at once.
    ObjStreamExchange stream;
    // Wall-clock nanoseconds since the epoch; signatures expire on it.
    std::function<int64_t()> now;
    // True while the service refuses this mount (its token or its number):
    // URLs signed before are not used then, so that the refusal stops the
    // mount's transfers at once and not only when they expire. None: never.
    std::function<bool()> refused;
  };
  explicit remote(Options o);

  Result<std::string> Get(const std::string& key) override;
  Result<objstore::RangeReply> GetRange(const std::string& key, int64_t offset,
                                        int64_t length) override;
  Status Put(const std::string& key, std::string_view bytes) override;
  Status GetTo(const std::string& key, objstore::Sink& sink) override;
  // Signs the keys that have no fresh URL and are not being signed already.
  // A request for a key that a Presign is signing waits for that Sign
  // instead of sending one of its own.
  void Presign(const std::vector<std::string>& keys) override;
  void SetClient(uint32_t number) override;
  bool Rows() override { return true; }

  bool usingProxy() EXCLUDES(mu);

 private:
  struct signedURL {
    std::string url;
    int64_t exp = 0;  // ns since the epoch
  };
  using URLMap = std::unordered_map<std::string, signedURL>;
  // One Sign call of download URLs in progress; done once its answer is in.
  struct signing {
    bool done = false;
  };

  // The URL for key, "" when the proxy is to be used.
  Result<std::string> url(const std::string& key, bool upload) EXCLUDES(mu, signMu);
  bool cached(const std::string& key, bool upload, std::string* out) REQUIRES(mu);
  void store(URLMap& m, const std::vector<std::string>& keys, const std::vector<std::string>& urls,
             int64_t expires) REQUIRES(mu);
  void forget(const std::string& key, bool upload) EXCLUDES(mu);
  // Marks the download keys as being signed by one call; keys already being
  // signed are left to their call and taken out of keys.
  std::shared_ptr<signing> beginSigning(std::vector<std::string>& keys) REQUIRES(mu);
  // The call's answer is in (stored or not): wakes whoever waits for its keys.
  void endSigning(const std::shared_ptr<signing>& s) REQUIRES(mu);
  // Waits while another call signs key; true when it left a fresh URL in *out.
  bool awaitSigning(std::unique_lock<std::mutex>& l, const std::string& key, std::string* out)
      REQUIRES(mu);
  Result<objstore::RangeReply> get1(const std::string& key, int64_t offset, int64_t length);
  // The error of a GET answered with a status that is no success.
  static Status fetchFailed(const std::string& key, const ObjReply& r);

  Options o_;

  std::mutex signMu;  // one Sign made by url at a time; taken before mu
  std::mutex mu;      // guards the fields below; a leaf, never held over a request
  bool useProxy GUARDED_BY(mu) = false;
  URLMap put GUARDED_BY(mu);
  URLMap get GUARDED_BY(mu);
  // Download keys whose Sign call is out, and the call.
  std::unordered_map<std::string, std::shared_ptr<signing>> inSign GUARDED_BY(mu);
  std::condition_variable signedCond;  // on mu: a Sign call of download URLs ended
};

}  // namespace vantrel::client
