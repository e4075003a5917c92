// Signature Version 4 for an S3-compatible store: the signature of a request
// and the URLs that the service hands to mounts (query signing, so that a
// mount can GET or PUT one object until the URL expires without holding any
// credential of the store).
//
// Written here rather than taken from a library: Debian's one S3 library
// (libs3 2.0) signs with the older version 2 only, and libcurl, which signs
// the service's own requests (CURLOPT_AWS_SIGV4), signs only requests it
// sends, never a URL for someone else to use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::service {

struct S3Credentials {
  std::string accessKey;
  std::string secretKey;     // never logged, shown or sent
  std::string sessionToken;  // empty unless the keys are temporary
};

// A text percent-encoded the way the signature wants it: everything but
// A-Z a-z 0-9 - . _ ~ (and "/" when keepSlash) as %XX in upper case.
std::string UriEncode(std::string_view s, bool keepSlash);

// One request as the signature sees it.
struct SigV4Request {
  std::string method;
  std::string path;  // encoded already (UriEncode with keepSlash)
  std::vector<std::pair<std::string, std::string>> query;  // not encoded; any order
  // Headers to sign: names in any case, values trimmed by the signer.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// "20130524T000000Z" of seconds since the epoch.
std::string AmzDate(int64_t secs);

// The hex signature of the request at amzDate ("YYYYMMDDTHHMMSSZ") for the
// region and service, with the secret key.
std::string SigV4Signature(std::string_view secretKey, std::string_view region,
                           std::string_view service, std::string_view amzDate,
                           const SigV4Request& req);

// The canonical request that the signature covers (for tests and for
// finding why a store refuses a signature).
std::string SigV4CanonicalRequest(const SigV4Request& req);

// A URL for method on the object at path ("/bucket/key", encoded) of the
// store at scheme "://" host (host with a port when it has one), valid from
// now for lifetime seconds (1 to 604800), with the payload unsigned. The host
// header is signed, and so are the extra headers: a request with the URL
// must carry each of them with exactly that value.
std::string PresignS3Url(const S3Credentials& creds, std::string_view region,
                         std::string_view scheme, std::string_view host, std::string_view method,
                         std::string_view path, int64_t now, int64_t lifetime,
                         const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace vantrel::service
