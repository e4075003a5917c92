/*
 * Runs one HTTP exchange at a time per calling thread over pooled libcurl handles and turns the
 * outcome into a Reply or an error of a fixed kind. Do checks the URL, takes a Conn from the pool,
 * sets its options afresh and drives its multi handle until the transfer ends or a stop is
 * requested. Meanwhile the On... callbacks fill an Xfer on Do's stack: status and headers first,
 * then the body, into the reply or the request's sink. The Conn goes back to the pool before the
 * result is judged. Callers share the idle list, under mu, and a libcurl share with its own locks,
 * which has to outlive the handles attached to it.
 */
#include "volume/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "volume/util/task.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::http {

// Do gives this kind both for a stop request and for an onProgress that returned false; the two
// differ in their message.
const ErrorKind ErrCanceled{"the request was canceled"};
const ErrorKind ErrTimeout{"the request's deadline passed"};
const ErrorKind ErrBodyTooLarge{"the reply body is larger than allowed"};
const ErrorKind ErrBadURL{"a URL that is no http or https URL"};
// The kind for libcurl results that Do does not map to another one, and for an error of the multi
// handle itself.
const ErrorKind ErrTransport{"the exchange failed"};

constexpr long kReceiveBuffer = 512L << 10;  // bytes; libcurl's most is 10 MiB

// Names that differ just in case are equivalent here, so a lookup of "content-type" finds
// "Content-Type".
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Reply::statusLine() const {
  std::string s = std::to_string(status);
  if (!reason.empty()) s += " " + reason;
  return s;
}

// An absent header and one with an empty value both give "", so a caller who must tell them apart
// has to look in headers.
std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// The views point at string literals and so stay valid. A status not listed gives "", which makes
// statusLine print the bare number.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

namespace {

void GlobalInit() {
  // curl_global_init has to run once before other libcurl use and is not thread-safe in every
  // build, so clients built at the same time meet at this flag.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A parsed URL: its scheme and host, and the text that may be shown.
struct Target {
  bool ok = false;
  bool loopback = false;
  std::string shown;
};

// Flags of 0 mean that libcurl guesses no scheme: "host/path" does not parse and ok stays false.
// On each path that has a parser handle, shown ends up as text fit for a message.
Target ParseTarget(std::string_view url) {
  Target t;
  CURLU* u = curl_url();
  if (!u) return t;
  std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string_view s(scheme), h(host);
      t.ok = strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0;
      // The test is on the text of the host; no name is looked up. An IPv6 host may come with its
      // brackets or without, so both forms are compared.
      t.loopback = strcasecmp(host, "localhost") == 0 || h.substr(0, 4) == "127." ||
                   h == "[::1]" || h == "::1";
      (void)s;
      curl_url_set(u, CURLUPART_USER, nullptr, 0);
      curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
      curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
      curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
      curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
      char* out = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK) {
        t.shown = out;
        curl_free(out);
      }
    }
    // Freed outside the inner test because the scheme may have been fetched when the host was not;
    // curl_free accepts null.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  if (t.shown.empty()) t.shown = "(a URL that does not parse)";
  return t;
}

// Drops anything that looks like a query string ("?..." up to white space or a
// quote) from a text libcurl wrote, which may quote a URL.
std::string DropQueries(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '?' || s[i] == '#') {
      while (i < s.size() && s[i] != ' ' && s[i] != '"' && s[i] != '\'' && s[i] != '\n') ++i;
      if (i >= s.size()) break;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The state of one exchange, reached from libcurl's callbacks.
struct Xfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  const std::vector<int>* sockets = nullptr;  // the handle's open sockets
  // Stays -1 until OnPrereq has found the socket, so onProgress can see -1 while the connection is
  // still being made.
  int fd = -1;  // the socket of the connection the exchange runs on
  Reply reply;
  // Do looks at this before libcurl's own result, which would just say that a write failed.
  Status failure;          // set by a callback that ended the exchange
  bool progressStop = false;
  // How much of the request body libcurl has taken; OnSeek sets it back when the body must be sent
  // again.
  size_t uploadPos = 0;
  int64_t bodyBytes = 0;
  bool firstPiece = true;

  // Just a 2xx body goes to the sink. The body of, say, a 404 is collected in reply.body, so the
  // caller can read the error text and the sink never sees it.
  bool sinkTakes() const {
    return req->sink && reply.status >= 200 && reply.status < 300;
  }
};

// libcurl passes one whole header line per call, the status line included. "HTTP/1.1 200 OK" gives
// status 200 and reason "OK"; "HTTP/2 200" has no reason, so StatusText supplies it. A return
// value other than size * n would end the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  std::string_view line(data, size * n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new reply begins (an interim 100, or the next hop of a redirect).
    x->reply.headers.clear();
    x->reply.reason.clear();
    x->reply.status = 0;
    std::string_view rest = Trim(line);
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      int c = 0;
      for (char ch : code) {
        if (ch < '0' || ch > '9') break;
        c = c * 10 + (ch - '0');
      }
      x->reply.status = c;
      if (sp2 != std::string_view::npos) x->reply.reason = std::string(Trim(rest.substr(sp2 + 1)));
    }
    if (x->reply.reason.empty()) x->reply.reason = std::string(StatusText(x->reply.status));
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    // The blank line that ends the headers has no colon, so it adds nothing.
    x->reply.headers.emplace(std::string(Trim(line.substr(0, colon))),
                             std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

// Enforces maxBody twice: on the declared length before anything is stored, then on the running
// count, as the length may be undeclared. With a cap of 100 and pieces of 60 and 50 bytes, the
// second makes 110 and fails before it is stored or passed to the sink. A negative cap means no
// limit. Returning 0 for a piece that has bytes makes libcurl end the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  size_t len = size * n;
  const int64_t cap = x->req->maxBody;
  if (x->firstPiece) {
    x->firstPiece = false;
    curl_off_t declared = -1;
    // libcurl gives -1 when the peer declared no length. That is never above a cap of 0 or more,
    // so such a reply is left to the running count.
    curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    x->reply.declared = declared >= 0 ? static_cast<int64_t>(declared) : -1;
    if (cap >= 0 && declared > cap) {
      x->failure = Status::Of(ErrBodyTooLarge,
                              "the reply body of " + std::to_string(declared) +
                                  " bytes is larger than the " + std::to_string(cap) +
                                  " bytes allowed");
      return 0;
    }
    // Reserve what was declared, but never more than 64 MiB on the peer's word.
    if (!x->sinkTakes() && declared > 0)
      x->reply.body.reserve(static_cast<size_t>(std::min<curl_off_t>(declared, 64 << 20)));
  }
  x->bodyBytes += static_cast<int64_t>(len);
  if (cap >= 0 && x->bodyBytes > cap) {
    x->failure = Status::Of(ErrBodyTooLarge, "the reply body is larger than the " +
                                                 std::to_string(cap) + " bytes allowed");
    return 0;
  }
  if (x->sinkTakes()) {
    Status st = x->req->sink(x->reply, std::string_view(data, len));
    if (!st.ok()) {
      x->failure = st;
      return 0;
    }
  } else {
    x->reply.body.append(data, len);
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<Xfer*>(p);
  std::string_view b = x->req->body;
  // At the end of the body len is 0, which tells libcurl that the upload is complete.
  size_t len = std::min(size * n, b.size() - x->uploadPos);
  std::copy_n(b.data() + x->uploadPos, len, buf);
  x->uploadPos += len;
  return len;
}

// libcurl calls this to rewind an upload it has to repeat, for instance after a redirect. An
// offset equal to the body's size is allowed and leaves nothing to read.
int OnSeek(void* p, curl_off_t offset, int origin) {
  auto* x = static_cast<Xfer*>(p);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > x->req->body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  x->uploadPos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Xfer*>(p);
  // The stop request is tested before the hook runs, so the hook is not called again once a stop
  // is seen. A return of 1 makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which Do then tells
  // apart by stop and progressStop.
  if (x->req->stop.stop_requested()) return 1;
  if (x->req->onProgress) {
    Progress pr;
    pr.fd = x->fd;
    pr.downloaded = dlnow;
    pr.uploaded = ulnow;
    if (!x->req->onProgress(pr)) {
      x->progressStop = true;
      return 1;
    }
  }
  return 0;
}

// Called once the connection of a request (new or reused) is ready: finds its
// socket among the handle's own by the local port. (libcurl's ACTIVESOCKET
// only knows a connection after a transfer on it has ended.)
int OnPrereq(void* p, char*, char*, int, int localPort) {
  auto* x = static_cast<Xfer*>(p);
  // Cleared first because a redirect can move the exchange to another connection; if no socket
  // matches, the hook gets -1 and not the old socket.
  x->fd = -1;
  for (int fd : *x->sockets) {
    sockaddr_storage sa{};
    socklen_t n = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0) continue;
    int port = sa.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port)
               : sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                          : -1;
    if (port == localPort) x->fd = fd;
  }
  return CURL_PREREQFUNC_OK;
}

// Cuts off fractions: 900 microseconds become 0. Callers for which 0 has a special meaning raise
// the result to 1 themselves.
long Millis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// A pooled handle: an easy handle and the multi handle it runs in, whose
// connection cache keeps the handle's connections between exchanges.
struct Conn {
  // OpenSocket and CloseSocket reach this list through the Conn's address, so a Conn must stay
  // where it was made; moving the unique_ptr does not move it.
  std::vector<int> sockets;  // opened by this handle's connections and still open
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::chrono::steady_clock::time_point lastUsed;

  // Cleaning up the multi handle closes its cached connections, which can call CloseSocket with
  // this Conn. The sockets list is still alive then, as members are destroyed after this body. The
  // null tests cover a Conn that Take could make just in part.
  ~Conn() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {
// libcurl's locks for the share: one per kind of shared data; leaves.
struct ShareLocks {
  std::mutex mu[CURL_LOCK_DATA_LAST];
};
// libcurl names the kind of data it is about to touch, so an exchange that uses the DNS cache does
// not wait for one that uses the TLS sessions.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* p) {
  static_cast<ShareLocks*>(p)->mu[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* p) {
  static_cast<ShareLocks*>(p)->mu[data].unlock();
}
}  // namespace

namespace {
// The handle opens and closes its sockets itself so that it knows them (for
// the progress hook) and so that they never leak into a child process.
curl_socket_t OpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  int fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd >= 0) static_cast<Conn*>(p)->sockets.push_back(fd);
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}
int CloseSocket(void* p, curl_socket_t fd) {
  auto& v = static_cast<Conn*>(p)->sockets;
  // The number is dropped before the close: once closed, the system may give it to an unrelated
  // socket, which OnPrereq could then take for one of this handle's.
  v.erase(std::remove(v.begin(), v.end(), static_cast<int>(fd)), v.end());
  return close(fd);
}
}  // namespace

struct Client::Impl {
  Options opt;
  CURLSH* share = nullptr;  // DNS cache and TLS sessions, shared by all handles
  ShareLocks shareLocks;

  std::mutex mu;  // leaf: guards idle; never held across an exchange
  // Take and GiveBack work at the back, while surplus handles leave from the front.
  std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(mu);  // most recently used last

  TaskGroup tasks;  // the reaper

  std::unique_ptr<Conn> Take();
  void GiveBack(std::unique_ptr<Conn> c);
  void Reap();
  void Configure(CURL* e);
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->opt = options;
  // A caFile in the options wins over the environment. If both are empty, Configure leaves
  // libcurl's default certificates in place.
  if (impl_->opt.caFile.empty()) {
    if (const char* env = std::getenv("CURL_CA_BUNDLE"); env != nullptr) impl_->opt.caFile = env;
  }
  if (impl_->opt.maxIdle < 0) impl_->opt.maxIdle = 0;
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, &impl_->shareLocks);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // The reaper closes handles whose connection has been idle too long, so that
  // an unused client holds no connection past the idle limit.
  auto period = std::clamp<std::chrono::nanoseconds>(impl_->opt.idleTimeout / 3,
                                                     std::chrono::milliseconds(10),
                                                     std::chrono::seconds(10));
  Impl* impl = impl_.get();
  impl_->tasks.Go([impl, period](std::stop_token st) {
    while (SleepFor(st, period)) impl->Reap();
  });
}

Client::~Client() {
  // The order matters: the reaper works on the idle list, so it is stopped before the list is
  // emptied, and libcurl refuses to free a share that handles still use, so the handles go before
  // the share.
  impl_->tasks.Stop();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->idle.clear();
  }
  if (impl_->share) curl_share_cleanup(impl_->share);
}

size_t Client::idleHandles() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->idle.size();
}

// Tries the most recently used handle first, as its connection is the likeliest to be still open.
// Handles past the idle limit are set aside on the way, and a new one is made when none is left.
// Returns null if libcurl cannot make a handle.
std::unique_ptr<Conn> Client::Impl::Take() {
  std::vector<std::unique_ptr<Conn>> old;  // too long idle: closed outside the lock
  {
    std::lock_guard<std::mutex> lock(mu);
    auto now = std::chrono::steady_clock::now();
    while (!idle.empty()) {
      std::unique_ptr<Conn> c = std::move(idle.back());
      idle.pop_back();
      if (now - c->lastUsed < opt.idleTimeout) return c;
      old.push_back(std::move(c));
    }
  }
  auto c = std::make_unique<Conn>();
  c->easy = curl_easy_init();
  c->multi = curl_multi_init();
  if (!c->easy || !c->multi) return nullptr;
  // One connection per host is all a handle used one exchange at a time needs.
  curl_multi_setopt(c->multi, CURLMOPT_MAXCONNECTS, 4L);
  return c;
}

// With maxIdle 2 and A and B idle, giving back C closes A and leaves B, C.
void Client::Impl::GiveBack(std::unique_ptr<Conn> c) {
  c->lastUsed = std::chrono::steady_clock::now();
  // Declared before the lock so that it is destroyed after the lock is released; closing a
  // connection can take time, and other exchanges would wait for it.
  std::unique_ptr<Conn> extra;
  std::lock_guard<std::mutex> lock(mu);
  if (static_cast<int>(idle.size()) >= opt.maxIdle) {
    if (opt.maxIdle == 0) return;  // c closes as it goes out of scope
    extra = std::move(idle.front());  // the least recently used goes
    idle.erase(idle.begin());
  }
  idle.push_back(std::move(c));
}

void Client::Impl::Reap() {
  std::vector<std::unique_ptr<Conn>> old;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto now = std::chrono::steady_clock::now();
    // The predicate holds for expired handles, so they come first and keep marks the first one
    // that stays.
    auto keep = std::partition(idle.begin(), idle.end(), [&](const std::unique_ptr<Conn>& c) {
      return now - c->lastUsed >= opt.idleTimeout;
    });
    for (auto it = idle.begin(); it != keep; ++it) old.push_back(std::move(*it));
    idle.erase(idle.begin(), keep);
    // partition does not keep order; the pool is ordered by last use.
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) {
      return a->lastUsed < b->lastUsed;
    });
  }
  // old closes its connections here, outside the lock.
}

void Client::Impl::Configure(CURL* e) {
  // Without this libcurl may use signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opt.caFile.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(opt.connectTimeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl takes whole seconds here, so a keepAlive of 500 ms is raised from 0 to 1.
  long ka = std::max<long>(1, Millis(opt.keepAlive) / 1000);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, ka);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, ka);
  // Take judges a handle by its last exchange, but its cache may also hold an older connection to
  // another host; this keeps libcurl from reusing one idle for too long.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max<long>(1, Millis(opt.idleTimeout) / 1000));
  if (share) curl_easy_setopt(e, CURLOPT_SHARE, share);
}

// A reply with any status, a 404 too, is a success here; an error means that the exchange itself
// failed. The request is used by reference, so its body and URL must stay unchanged until Do
// returns.
Result<Reply> Client::Do(const Request& req) {
  Target target = ParseTarget(req.url);
  // Puts the method and the shortened URL before the cause, unless the request hides its target. A
  // null kind gives an error of no particular kind.
  auto fail = [&](const ErrorKind* kind, std::string cause) -> Status {
    std::string msg = req.hideTarget ? cause : req.method + " " + target.shown + ": " + cause;
    return kind ? Status::Of(*kind, std::move(msg)) : Status::Error(std::move(msg));
  };
  if (!target.ok) return Status::Of(ErrBadURL);
  if (req.stop.stop_requested()) return fail(&ErrCanceled, ErrCanceled.text);

  std::unique_ptr<Conn> conn = impl_->Take();
  if (!conn) return fail(nullptr, "cannot make an HTTP handle");
  CURL* e = conn->easy;
  // Clears the options of the exchange before, whose pointers to its Xfer are no longer valid, but
  // keeps the open connections.
  curl_easy_reset(e);
  impl_->Configure(e);

  Xfer x;
  x.req = &req;
  x.easy = e;
  x.sockets = &conn->sockets;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  // The socket callbacks get the Conn and not the Xfer, because a cached connection may be closed
  // long after this exchange has returned.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, conn.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, conn.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // For a loopback host, "*" turns off any proxy, also one set in the environment.
  if (target.loopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  // Object bodies run to 16 MiB: libcurl's 16 KiB receive buffer would make
  // a thousand receive calls and body callbacks of each.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // libcurl calls the progress function just when this is 0, and both stop requests and onProgress
  // depend on it.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  if (req.followRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  // A request without a deadline of its own gets the client's, and if that is not positive either
  // there is no limit. The result is raised to at least 1 ms because 0 would mean no limit to
  // libcurl.
  auto deadline = req.deadline > std::chrono::nanoseconds(0) ? req.deadline : impl_->opt.timeout;
  if (deadline > std::chrono::nanoseconds(0))
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, Millis(deadline)));

  const auto size = static_cast<curl_off_t>(req.body.size());
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &x);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes. A null pointer would make it ask a read callback for the
    // body, so an empty body is passed as "".
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data() ? req.body.data() : "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    // Other methods, such as DELETE, are sent the way a POST is, with just the name replaced.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* hdrs = nullptr;
  bool typed = false;
  for (const auto& [name, value] : req.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) typed = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type by default.
  hdrs = curl_slist_append(hdrs, "Expect:");
  if (!typed) hdrs = curl_slist_append(hdrs, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  CURLM* m = conn->multi;
  bool canceled = false;
  CURLcode result = CURLE_OK;
  {
    // A stop request wakes the transfer loop at once.
    std::optional<std::stop_callback<std::function<void()>>> wake;
    // Leaving this block destroys the callback, which waits for a call in progress on another
    // thread. So no wake-up can reach the multi handle once the Conn is back in the pool.
    if (req.stop.stop_possible())
      wake.emplace(req.stop, std::function<void()>([m] { curl_multi_wakeup(m); }));
    curl_multi_add_handle(m, e);
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      bool done = false;
      int left = 0;
      // The multi handle runs just this one transfer, so a DONE message is about it. A finished
      // transfer is noticed before the stop request is tested, so a reply that is complete is not
      // thrown away.
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      if (req.stop.stop_requested()) {
        canceled = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (req.stop.stop_requested()) {
        canceled = true;
        break;
      }
    }
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(m, e);
  }
  curl_slist_free_all(hdrs);
  // errbuf lives on this stack frame while the handle goes on to the pool.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);

  // Read before GiveBack, after which another thread may already be using the handle.
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  impl_->GiveBack(std::move(conn));

  // The order of these tests decides the kind of error: a stop first, then a hook that gave up,
  // then a failure set by OnBody, and libcurl's own code last, as it would name just the
  // consequence.
  if (canceled || (result == CURLE_ABORTED_BY_CALLBACK && req.stop.stop_requested()))
    return fail(&ErrCanceled, ErrCanceled.text);
  if (result == CURLE_ABORTED_BY_CALLBACK && x.progressStop)
    return fail(&ErrCanceled, "the request was given up");
  if (!x.failure.ok()) return req.hideTarget ? x.failure : x.failure.Wrap(req.method + " " + target.shown);
  if (result != CURLE_OK) {
    std::string cause = errbuf[0] ? DropQueries(errbuf) : curl_easy_strerror(result);
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        return fail(&ErrTimeout, cause);
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        return fail(&ErrBadURL, ErrBadURL.text);
      case CURLE_FILESIZE_EXCEEDED:
        return fail(&ErrBodyTooLarge, cause);
      default:
        return fail(&ErrTransport, cause);
    }
  }
  if (code != 0) x.reply.status = static_cast<int>(code);
  if (x.reply.reason.empty()) x.reply.reason = std::string(StatusText(x.reply.status));
  // The move is spelled out because a member of a local is not moved by a plain return, and the
  // body can be large.
  return std::move(x.reply);
}

std::string RedactURL(std::string_view url) { return ParseTarget(url).shown; }

}  // namespace vantrel::http
