#include "service/s3_sign.h"

#include <time.h>

#include <algorithm>
#include <cctype>

#include "service/crypto.h"

namespace vantrel::service {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks go, inner runs of blanks become one.
std::string Trimmed(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keepSlash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string AmzDate(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string SigV4CanonicalRequest(const SigV4Request& req) {
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : req.query) q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(q.begin(), q.end());
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [k, v] : req.headers) h.emplace_back(Lower(k), Trimmed(v));
  std::sort(h.begin(), h.end());
  std::string out = req.method + "\n" + (req.path.empty() ? "/" : req.path) + "\n";
  for (size_t i = 0; i < q.size(); ++i) out += (i ? "&" : "") + q[i].first + "=" + q[i].second;
  out += "\n";
  for (const auto& [k, v] : h) out += k + ":" + v + "\n";
  out += "\n";
  for (size_t i = 0; i < h.size(); ++i) out += (i ? ";" : "") + h[i].first;
  out += "\n" + req.payloadHash;
  return out;
}

std::string SigV4Signature(std::string_view secretKey, std::string_view region,
                           std::string_view service, std::string_view amzDate,
                           const SigV4Request& req) {
  std::string day(amzDate.substr(0, 8));
  std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope + "\n" +
                       Hex(Sha256(SigV4CanonicalRequest(req)));
  std::string k = HmacSha256("AWS4" + std::string(secretKey), day);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  k = HmacSha256(k, "aws4_request");
  return Hex(HmacSha256(k, toSign));
}

std::string PresignS3Url(const S3Credentials& creds, std::string_view region,
                         std::string_view scheme, std::string_view host, std::string_view method,
                         std::string_view path, int64_t now, int64_t lifetime,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string date = AmzDate(now);
  std::vector<std::pair<std::string, std::string>> headers = {{"host", std::string(host)}};
  for (const auto& [k, v] : extra) headers.emplace_back(Lower(k), v);
  std::sort(headers.begin(), headers.end());
  std::string names;
  for (const auto& [k, v] : headers) names += (names.empty() ? "" : ";") + k;
  SigV4Request req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.query = {
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential",
       creds.accessKey + "/" + date.substr(0, 8) + "/" + std::string(region) + "/s3/aws4_request"},
      {"X-Amz-Date", date},
      {"X-Amz-Expires", std::to_string(std::clamp<int64_t>(lifetime, 1, 604800))},
      {"X-Amz-SignedHeaders", names},
  };
  if (!creds.sessionToken.empty()) req.query.emplace_back("X-Amz-Security-Token", creds.sessionToken);
  req.headers = headers;
  req.payloadHash = "UNSIGNED-PAYLOAD";
  std::string sig = SigV4Signature(creds.secretKey, region, "s3", date, req);
  std::string url = std::string(scheme) + "://" + std::string(host) + req.path + "?";
  for (size_t i = 0; i < req.query.size(); ++i)
    url += (i ? "&" : "") + UriEncode(req.query[i].first, false) + "=" +
           UriEncode(req.query[i].second, false);
  return url + "&X-Amz-Signature=" + sig;
}

}  // namespace vantrel::service
