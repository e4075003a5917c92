// A small thread-safe HTTP client over libcurl, shared by the service client
// and the object stores.
//
// One Client keeps a pool of idle connections and may be used from any number
// of threads at once; each Do() runs one exchange on the calling thread and
// blocks until the reply's body has been read, the exchange failed, its
// deadline passed or its stop token asked it to stop (which wakes it at once).
//
// What every request gets, whatever the caller asks:
//   - only the protocols http and https, for the URL and for every redirect
//     (any other scheme fails before anything is sent);
//   - TLS peer and host verification against the system's certificate store,
//     or against the certificate authorities of Options::caFile (else of the
//     file that $CURL_CA_BUNDLE names, as the curl tool reads it);
//   - proxy settings from the environment (http_proxy, https_proxy, no_proxy),
//     except that loopback hosts are always reached directly;
//   - a 5 s connect timeout and TCP keep-alive probes after 15 s idle;
//   - no signals (safe in a multi-threaded process), never verbose output.
//
// Connections are reused: an exchange takes a pooled handle (most recently
// used first) whose own connection cache still holds its connection, and gives
// it back afterwards. At most maxIdle handles wait in the pool, each holding at
// most one connection per host, so at most maxIdle connections per host stay
// idle; a connection idle longer than idleTimeout is never reused and its handle
// is closed by the client's reaper task.
//
// Error texts never carry a URL's query string, fragment or user information:
// a signed URL's signature or a token can never reach a log through them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "volume/util/status.h"

namespace vantrel::http {

// Case-insensitive header names, several values per name allowed. Works with
// proto::SetHeader/GetHeader.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

// Identities of transport failures that callers test for.
extern const ErrorKind ErrCanceled;     // "the request was canceled"
extern const ErrorKind ErrTimeout;      // "the request's deadline passed"
extern const ErrorKind ErrBodyTooLarge; // "the reply body is larger than allowed"
extern const ErrorKind ErrBadURL;       // "a URL that is no http or https URL"
// Any other failure of the exchange itself (no connection, reset, a body cut
// short); its text is the cause.
extern const ErrorKind ErrTransport;    // "the exchange failed"

// What the progress hook sees: the socket of the connection the exchange is
// using (-1 while it has none) and the bytes moved so far by the exchange.
struct Progress {
  int fd = -1;
  int64_t downloaded = 0;
  int64_t uploaded = 0;
};

struct Reply;

struct Request {
  std::string method = "GET";  // "GET", "POST", "PUT", ...
  std::string url;
  Headers headers;
  // The request body; the caller keeps it alive until Do returns. A POST or
  // PUT with an empty body is sent with "Content-Length: 0" and no body.
  std::string_view body;
  // Deadline of the whole exchange (connect, send, reply and body); zero or
  // less means the client's own timeout (Options::timeout, none by default).
  std::chrono::nanoseconds deadline{0};
  // Asking it to stop ends the exchange at once with ErrCanceled.
  std::stop_token stop;
  // Largest reply body accepted, in bytes; below 0 means no limit. A reply
  // whose declared or actual body goes past it fails with ErrBodyTooLarge.
  int64_t maxBody = -1;
  // When set, the body of a 2xx reply is handed over piece by piece instead of
  // being kept in Reply::body; an error from it ends the exchange with that
  // error. The bodies of other replies are still kept in Reply::body.
  std::function<Status(const Reply& head, std::string_view piece)> sink;
  // Called from the transfer loop at least once a second and whenever bytes
  // move; returning false gives the exchange up (an ErrCanceled failure). It
  // runs on the calling thread and must not block.
  std::function<bool(const Progress&)> onProgress;
  // Follow redirects (at most 10, http and https only). A custom
  // "Authorization" header is never sent to another host.
  bool followRedirects = true;
  // Transport errors name the method and the URL (without query) before the
  // cause; set this to get the cause alone (a signed URL's path is a secret
  // too when the store puts the signature there).
  bool hideTarget = false;
};

struct Reply {
  int status = 0;      // e.g. 404
  std::string reason;  // e.g. "Not Found" (the standard text when the server sent none)
  Headers headers;     // of the final reply, after redirects
  std::string body;    // empty when a sink took a 2xx body
  // The body's length as the reply declares it (Content-Length); -1 when it
  // declares none. Set before the body's first piece reaches a sink.
  int64_t declared = -1;

  // "404 Not Found"
  std::string statusLine() const;
  // The first value of a header, or "".
  std::string header(const std::string& name) const;
};

struct Options {
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(15);
  int maxIdle = 16;  // idle connections kept per host
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(90);
  // The client's own limit on a whole exchange; zero means none (each request
  // then runs until its own deadline, if any).
  std::chrono::nanoseconds timeout{0};
  // A PEM file of the certificate authorities HTTPS peers are verified
  // against, instead of the system's store; empty: $CURL_CA_BUNDLE when set.
  std::string caFile;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();  // closes every pooled connection; no Do may still be running
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. A reply of any status is a success here; failures are
  // transport failures (connect, TLS, reset, deadline, cancel, body cap, a
  // sink's error). Blocks; takes the pool's lock only to take and give back a
  // handle.
  Result<Reply> Do(const Request& req);

  // Handles waiting in the pool (for tests).
  size_t idleHandles();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A URL without user information, query and fragment: the form that may appear
// in an error text or a log line.
std::string RedactURL(std::string_view url);

// The standard reason phrase of an HTTP status ("Not Found"), or "".
std::string_view StatusText(int status);

}  // namespace vantrel::http
