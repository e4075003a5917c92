// Objects in a bucket of an S3-compatible store (radosgw, MinIO, AWS S3),
// as "<prefix><drive>/<key>". The service's own requests are signed with the
// store's credentials (Signature Version 4, by libcurl); mounts get URLs of
// the store signed for one object and one method (Presign), so that block
// bytes go between a mount and the store without passing the service, and
// the credentials never leave the service.
//
// The taken-key rule holds against the store: a put is sent with
// "If-None-Match: *", which the store answers 412 when the key holds an
// object already; the service then compares the bytes (kSame or kOther). A
// store that ignores the condition (Open tries it once) is checked before
// each put instead (a HEAD, and the bytes when the key is taken), and mounts
// are sent through the service for their puts (DirectPutsKeepObjects false),
// since a put straight to such a store could replace an object.
//
// Paths are in path style ("ENDPOINT/BUCKET/KEY"), which every S3-compatible
// store takes.
//
// Thread-safe: every request has a handle of its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/objects.h"
#include "service/s3_sign.h"
#include "volume/util/status.h"

namespace vantrel::service {

struct S3Config {
  std::string endpoint;  // "https://host[:port]"
  std::string bucket;
  std::string prefix;    // "" or a folder ("site" and "site/" alike)
  std::string region = "us-east-1";
  S3Credentials creds;
  int64_t maxObject = int64_t{256} << 20;  // largest object a writer takes
  int listPage = 1000;                     // keys per listing request (the most S3 gives)
  // False: treat the store as one without conditional puts whatever the
  // probe at Open finds (a store behind a proxy that drops the header).
  bool conditionalPuts = true;
};

// What the command line gives; empty fields come from the credentials file,
// then from the environment.
struct S3Settings {
  std::string endpoint;         // --s3-endpoint
  std::string region;           // --s3-region
  std::string credentialsFile;  // --s3-credentials
};

// The configuration for an objects URL "s3://BUCKET[/PREFIX]". The file
// (mode 0600 or stricter: refused when others can read it) holds lines
// "name = value" ("#" begins a comment, "[section]" lines are skipped):
// access_key_id, secret_access_key, session_token, region, endpoint_url (also
// with the "aws_" prefix of the AWS credentials file). Without a file, the
// keys come from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
// AWS_SESSION_TOKEN; the region from AWS_REGION or AWS_DEFAULT_REGION
// ("us-east-1" when none); the endpoint from AWS_ENDPOINT_URL_S3 or
// AWS_ENDPOINT_URL (AWS's own, "https://s3.REGION.amazonaws.com", when
// none). env is getenv unless a test gives another.
Result<S3Config> LoadS3Config(std::string_view objectsUrl, const S3Settings& given,
                              const std::function<const char*(const char*)>& env = nullptr);

class S3Objects : public ObjectStore {
 public:
  // Checks that the bucket is there and the credentials are taken, and
  // whether the store honours conditional puts.
  static Result<std::shared_ptr<S3Objects>> Open(S3Config config);
  // Opens without those checks, first making the bucket when it is missing
  // (for tests and the first start of a store).
  static Result<std::shared_ptr<S3Objects>> OpenMakingBucket(S3Config config);

  Result<std::unique_ptr<ObjectStore::Writer>> Create(int64_t drive,
                                                      std::string_view key) const override;
  Result<PutOutcome> Put(int64_t drive, std::string_view key, std::string_view bytes) const override;
  Result<std::optional<int64_t>> Size(int64_t drive, std::string_view key) const override;
  Result<std::unique_ptr<Reader>> OpenReader(int64_t drive, std::string_view key) const override;
  Result<std::string> ReadAll(int64_t drive, std::string_view key, int64_t max) const override;
  Status Remove(int64_t drive, std::string_view key) const override;
  Status ForEach(int64_t drive, const std::function<void(const std::string&, int64_t, int64_t)>& fn)
      const override;
  Result<std::string> Presign(const std::string& method, int64_t drive, std::string_view key,
                              int64_t now, int64_t lifetime) const override;
  bool DirectPutsKeepObjects() const override { return conditional_; }
  std::string Describe() const override;

  // Whether the store answered a second put of a key with 412.
  bool conditionalPuts() const { return conditional_; }
  // n bytes from off of the object (fewer at its end); for readers.
  Result<std::string> GetRange(int64_t drive, std::string_view key, int64_t off, int64_t n) const;

 private:
  explicit S3Objects(S3Config c);

  struct Reply {
    long status = 0;
    std::string body;
    int64_t length = -1;  // Content-Length of a HEAD
  };
  // One request on "/BUCKET" + path (path encoded, "" for the bucket).
  Result<Reply> Send(const std::string& method, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& query,
                     const std::vector<std::string>& headers, std::string_view body) const;
  Result<std::string> PathOf(int64_t drive, std::string_view key) const;
  // A put of one object under the full path, with the taken-key rule.
  Result<PutOutcome> PutPath(const std::string& path, std::string_view bytes) const;
  Result<PutOutcome> Compare(const std::string& path, std::string_view bytes) const;
  Status Probe();

  S3Config c_;
  std::string scheme_, host_;  // of the endpoint, for signed URLs
  bool conditional_ = true;
};

}  // namespace vantrel::service
