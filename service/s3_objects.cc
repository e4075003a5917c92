/*
 * Keeps the objects of numbered drives in an S3 bucket, speaking the store's HTTP interface
 * through libcurl. Settings are first resolved into a config; opening then checks the bucket and
 * probes whether the store honours conditional puts, and that answer steers later puts. Object
 * calls turn drive and key into a checked path, pass through one signed request routine, and judge
 * the HTTP status themselves. Writers gather an object in memory and put it whole at the end,
 * while readers fetch it in windows by range requests. Both hold a plain pointer to the store,
 * which has to outlive them.
 */
#include "service/s3_objects.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "service/crypto.h"
#include "volume/proto/keys.h"

namespace vantrel::service {
namespace {

// Objects are read in pieces of this size when a reader streams them.
constexpr int64_t kReadWindow = 4 << 20;

std::string Trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(a, b - a + 1));
}

// The text of an XML element's first occurrence in body at or after *at,
// with the five standard entities decoded; *at moves past it.
std::optional<std::string> Element(std::string_view body, std::string_view name, size_t* at,
                                   size_t end = std::string_view::npos) {
  // Tags are matched as literal text, so an element written with attributes is not found. The end
  // argument limits only where the opening tag may start, which keeps a search inside one list
  // entry.
  std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  size_t a = body.find(open, *at);
  if (a == std::string_view::npos || a >= end) return std::nullopt;
  a += open.size();
  size_t b = body.find(close, a);
  // Without a closing tag the result is nothing and *at stays where it was.
  if (b == std::string_view::npos) return std::nullopt;
  *at = b + close.size();
  std::string out;
  std::string_view raw = body.substr(a, b - a);
  // Decodes in a single pass, so output is never decoded again: "&amp;lt;" becomes "&lt;" and not
  // "<".
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (const auto& [e, c] : kEntities) {
      if (raw.substr(i, e.size()) == e) {
        out.push_back(c);
        i += e.size() - 1;
        known = true;
        break;
      }
    }
    // An ampersand that starts none of the five entities is kept as it stands, and the text after
    // it follows unchanged.
    if (!known) out.push_back('&');
  }
  return out;
}

// "2027-01-04T13:47:53.404Z" in nanoseconds since the epoch; 0 when it is not
// such a time.
int64_t ParseIsoTime(const std::string& s) {
  struct tm tm {};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return 0;
  int64_t ns = 0;
  if (*rest == '.') {
    int64_t scale = 100000000;
    // Each digit counts a tenth of the one before: ".404" gives 400000000 + 0 + 4000000 =
    // 404000000 ns. After nine digits scale has reached 0, so further digits add nothing.
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10) ns += (*rest - '0') * scale;
  }
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm)) * 1000000000 + ns;
}

// The store's reason for a failure: its error code, else the start of the
// body.
std::string Reason(long status, const std::string& body) {
  // A 403 whose body holds a Code of AccessDenied gives "403 AccessDenied". The reply to a HEAD
  // has no body, so there the status stands alone.
  size_t at = 0;
  auto code = Element(body, "Code", &at);
  std::string why = code ? *code : Trim(body.substr(0, 200));
  return std::to_string(status) + (why.empty() ? "" : " " + why);
}

// libcurl calls this for each piece of a reply. Returning any count other than size * n would make
// it abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Position in a body being sent. It only views the bytes, so their owner has to keep them until
// the request is done.
struct Upload {
  std::string_view body;
  size_t at = 0;
};

// Hands libcurl the next piece of the body, at most what its buffer takes. Once everything is sent
// k is 0, which libcurl takes as the end of the upload.
size_t Feed(char* p, size_t size, size_t n, void* in) {
  auto* u = static_cast<Upload*>(in);
  size_t k = std::min(size * n, u->body.size() - u->at);
  std::memcpy(p, u->body.data() + u->at, k);
  u->at += k;
  return k;
}

// One easy handle per thread: it keeps its connections to the store open
// between requests. Reset before every request, so nothing carries over.
CURL* Handle() {
  // Global setup runs once, before the first handle of any thread is made, since curl_global_init
  // is not thread-safe in every libcurl build.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  struct Owned {
    CURL* h = curl_easy_init();
    ~Owned() { curl_easy_cleanup(h); }
  };
  thread_local Owned owned;
  // The reset clears options but keeps live connections. It also drops the pointers to a former
  // request's local buffers, so a handle must not be used across another call of Handle on the
  // same thread.
  curl_easy_reset(owned.h);
  return owned.h;
}

// Nothing reaches the store before Finish, so a writer dropped earlier leaves no object behind.
class S3Writer : public ObjectStore::Writer {
 public:
  S3Writer(const S3Objects* store, int64_t drive, std::string key, int64_t max)
      : store_(store), drive_(drive), key_(std::move(key)), max_(max) {}
  Status Write(const char* p, size_t n) override {
    // Checked before appending, so a refused piece leaves the buffer as it was. The limit itself
    // is allowed: with max_ 10 and 8 bytes held, 2 more fit and 3 give the 413.
    if (static_cast<int64_t>(buf_.size() + n) > max_)
      return Status::Error("the object is larger than " + std::to_string(max_) + " bytes", 413);
    buf_.append(p, n);
    return {};
  }
  Result<PutOutcome> Finish() override { return store_->Put(drive_, key_, buf_); }

 private:
  const S3Objects* store_;
  int64_t drive_;
  std::string key_;
  int64_t max_;
  std::string buf_;  // the store takes an object whole, with its length and hash
};

// Serves reads from one window of the object held in memory. The window and its offset change
// without a lock, so one reader must not be used by two threads at once.
class S3Reader : public ObjectStore::Reader {
 public:
  S3Reader(const S3Objects* store, int64_t drive, std::string key, int64_t size)
      : store_(store), drive_(drive), key_(std::move(key)), size_(size) {}
  int64_t size() const override { return size_; }
  // May return fewer than n bytes when the window ends first, so a caller wanting all of them has
  // to call again. A count of 0 means the end of the object, or that n was 0.
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    if (offset >= size_ || n == 0) return size_t{0};
    // The window starts out empty, so the first read fetches. Any offset outside the window, ahead
    // or behind, replaces it whole.
    if (offset < at_ || offset >= at_ + static_cast<int64_t>(window_.size())) {
      // Fetches at least kReadWindow but never past the object's end. For an object of 10 MiB, a
      // 64 KiB read at 0 fetches 4 MiB and the next 63 such reads in sequence need no request; a
      // read at 8 MiB fetches the last 2 MiB.
      int64_t want = std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(n), kReadWindow),
                                       size_ - offset);
      ASSIGN_OR_RETURN(window_, store_->GetRange(drive_, key_, offset, want));
      at_ = offset;
      if (window_.empty()) return Status::Error("read object " + key_ + ": short");
    }
    size_t from = static_cast<size_t>(offset - at_);
    size_t k = std::min(n, window_.size() - from);
    std::memcpy(buf, window_.data() + from, k);
    return k;
  }

 private:
  const S3Objects* store_;
  int64_t drive_;
  std::string key_;
  int64_t size_;
  int64_t at_ = 0;
  std::string window_;
};

bool Readable(const std::string& path, std::string* why) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // The mask covers all permission bits of group and others: 0640 leaves 040 and is refused, while
  // 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    *why = path + " can be read by others; make it mode 0600 (chmod 600)";
    return false;
  }
  return true;
}

}  // namespace

Result<S3Config> LoadS3Config(std::string_view objectsUrl, const S3Settings& given,
                              const std::function<const char*(const char*)>& envFn) {
  // An unset variable and an empty one both come out as "", so the checks below treat them alike.
  // A given envFn replaces the process environment entirely.
  auto env = [&](const char* name) -> std::string {
    const char* v = envFn ? envFn(name) : std::getenv(name);
    return v ? v : "";
  };
  constexpr std::string_view kScheme = "s3://";
  if (objectsUrl.substr(0, kScheme.size()) != kScheme)
    return Status::Error("objects at " + std::string(objectsUrl) +
                         ": only s3://BUCKET[/PREFIX] names a store (files in the data directory "
                         "are the default)");
  S3Config c;
  std::string_view rest = objectsUrl.substr(kScheme.size());
  size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the bucket.
  c.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) {
    c.prefix = std::string(rest.substr(slash + 1));
    while (!c.prefix.empty() && c.prefix.back() == '/') c.prefix.pop_back();
    if (!c.prefix.empty()) c.prefix += "/";
  }
  // Bucket names of S3: 3 to 63 of lower-case letters, digits, "." and "-".
  bool good = c.bucket.size() >= 3 && c.bucket.size() <= 63;
  for (char ch : c.bucket)
    good = good && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-');
  if (!good) return Status::Error("not a bucket name: \"" + c.bucket.substr(0, 80) + "\"");

  std::map<std::string, std::string> file;
  if (!given.credentialsFile.empty()) {
    std::string why;
    if (!Readable(given.credentialsFile, &why)) return Status::Error(why);
    std::ifstream in(given.credentialsFile);
    if (!in) return Status::Error("cannot read " + given.credentialsFile);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      // Everything from the first "#" is dropped, even inside a value, so no value can contain
      // that character.
      std::string t = Trim(line.substr(0, line.find('#')));
      // Section headings are skipped and not told apart: names from all sections land in one map,
      // where a later line replaces an earlier one of the same name.
      if (t.empty() || t.front() == '[') continue;
      size_t eq = t.find('=');
      if (eq == std::string::npos)
        return Status::Error(given.credentialsFile + ":" + std::to_string(n) +
                             ": not a line \"name = value\"");
      std::string name = Trim(t.substr(0, eq));
      // Both spellings of a name meet in one entry: "aws_access_key_id" is kept as
      // "access_key_id".
      if (name.rfind("aws_", 0) == 0) name = name.substr(4);
      file[name] = Trim(t.substr(eq + 1));
    }
  }
  // Picks the first non-empty value: the explicit setting, then the credentials file, then the
  // variables in the order listed.
  auto pick = [&](const std::string& flag, const char* key,
                  std::initializer_list<const char*> vars) -> std::string {
    if (!flag.empty()) return flag;
    if (auto it = file.find(key); it != file.end() && !it->second.empty()) return it->second;
    for (const char* v : vars)
      if (std::string e = env(v); !e.empty()) return e;
    return "";
  };
  // Credentials come wholly from the file or wholly from the environment. A file that lacks one of
  // the keys is an error and is not filled up from variables, so halves of two key pairs never
  // mix.
  if (!given.credentialsFile.empty()) {
    c.creds.accessKey = file["access_key_id"];
    c.creds.secretKey = file["secret_access_key"];
    c.creds.sessionToken = file["session_token"];
    if (c.creds.accessKey.empty() || c.creds.secretKey.empty())
      return Status::Error(given.credentialsFile + " holds no access_key_id and secret_access_key");
  } else {
    c.creds.accessKey = env("AWS_ACCESS_KEY_ID");
    c.creds.secretKey = env("AWS_SECRET_ACCESS_KEY");
    c.creds.sessionToken = env("AWS_SESSION_TOKEN");
    if (c.creds.accessKey.empty() || c.creds.secretKey.empty())
      return Status::Error(
          "no credentials for the store: give --s3-credentials FILE or set AWS_ACCESS_KEY_ID and "
          "AWS_SECRET_ACCESS_KEY");
  }
  c.region = pick(given.region, "region", {"AWS_REGION", "AWS_DEFAULT_REGION"});
  if (c.region.empty()) c.region = "us-east-1";
  c.endpoint = pick(given.endpoint, "endpoint_url", {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"});
  // The default depends on the region, so the region has to be settled first.
  if (c.endpoint.empty()) c.endpoint = "https://s3." + c.region + ".amazonaws.com";
  while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
  if (c.endpoint.rfind("http://", 0) != 0 && c.endpoint.rfind("https://", 0) != 0)
    return Status::Error("the store's endpoint " + c.endpoint + " is no http:// or https:// URL");
  return c;
}

S3Objects::S3Objects(S3Config c) : c_(std::move(c)) {
  // "site" and "site/" are one folder: the drives' folders lie below it.
  if (!c_.prefix.empty() && c_.prefix.back() != '/') c_.prefix += "/";
  size_t sep = c_.endpoint.find("://");
  scheme_ = c_.endpoint.substr(0, sep);
  host_ = c_.endpoint.substr(sep + 3);
  // Keeps only host and port, dropping any path of the endpoint. Presign uses this value, while
  // Send builds its URLs from the full endpoint.
  host_ = host_.substr(0, host_.find('/'));
  // A client leaves the default port out of the Host header it sends, and
  // the signature of a URL covers that header.
  for (const char* dflt : {scheme_ == "https" ? ":443" : ":80"}) {
    // With scheme https, "store:443" becomes "store" but "store:80" keeps its port, since only the
    // scheme's own default is removed.
    size_t n = std::strlen(dflt);
    if (host_.size() > n && host_.compare(host_.size() - n, n, dflt) == 0)
      host_.resize(host_.size() - n);
  }
}

Result<std::shared_ptr<S3Objects>> S3Objects::Open(S3Config config) {
  auto s = std::shared_ptr<S3Objects>(new S3Objects(std::move(config)));
  // An empty path addresses the bucket itself. Send succeeds with whatever status the store
  // answers, so the checks below tell a missing bucket from refused credentials.
  ASSIGN_OR_RETURN(Reply r, s->Send("HEAD", "", {}, {}, {}));
  if (r.status == 404)
    return Status::Error("the store " + s->c_.endpoint + " has no bucket " + s->c_.bucket);
  if (r.status == 403)
    return Status::Error("the store " + s->c_.endpoint + " refuses the credentials for bucket " +
                         s->c_.bucket + " (403)");
  if (r.status / 100 != 2)
    return Status::Error("the store " + s->c_.endpoint + " answers " + std::to_string(r.status) +
                         " for bucket " + s->c_.bucket);
  RETURN_IF_ERROR(s->Probe());
  return s;
}

Result<std::shared_ptr<S3Objects>> S3Objects::OpenMakingBucket(S3Config config) {
  // The config is copied here because it is needed again below. This first object serves only to
  // make the bucket; Open builds the one that is returned, with its checks and its probe.
  auto s = std::shared_ptr<S3Objects>(new S3Objects(config));
  ASSIGN_OR_RETURN(Reply r, s->Send("PUT", "", {}, {}, {}));
  // 409: the bucket is there already (BucketAlreadyOwnedByYou).
  if (r.status / 100 != 2 && r.status != 409)
    return Status::Error("cannot make bucket " + config.bucket + ": " + Reason(r.status, r.body));
  return Open(std::move(config));
}

// Stores a probe object twice under a name outside every drive: a store that
// answers the second put 412 keeps a taken key by itself.
Status S3Objects::Probe() {
  // A random name keeps the first put from meeting an older probe, which would answer 412 and fail
  // the opening. The "probe/" folder cannot be a drive's, as those are named by numbers.
  ASSIGN_OR_RETURN(std::string rnd, RandomBytes(8));
  std::string path = "/" + UriEncode(c_.prefix + "probe/" + Hex(rnd), true);
  std::vector<std::string> cond = {"If-None-Match: *"};
  ASSIGN_OR_RETURN(Reply first, Send("PUT", path, {}, cond, "probe"));
  if (first.status / 100 != 2)
    return Status::Error("the store does not take objects in bucket " + c_.bucket + ": " +
                         Reason(first.status, first.body));
  ASSIGN_OR_RETURN(Reply second, Send("PUT", path, {}, cond, "probe"));
  // Set before Open hands the object out; the const methods only read it. With conditionalPuts off
  // in the config it stays false even if the store answers 412.
  conditional_ = second.status == 412 && c_.conditionalPuts;
  // Only a failed transfer counts here. The status of the delete is ignored, since a probe object
  // left behind does not stop the store from working.
  ASSIGN_OR_RETURN(Reply gone, Send("DELETE", path, {}, {}, {}));
  (void)gone;
  return {};
}

std::string S3Objects::Describe() const {
  return "s3://" + c_.bucket + (c_.prefix.empty() ? "" : "/" + c_.prefix) + " at " + c_.endpoint;
}

Result<std::string> S3Objects::PathOf(int64_t drive, std::string_view key) const {
  // Object calls get their path here, so an invalid key is turned away with 400 before any request
  // is made for it.
  if (!proto::ValidKey(key)) return Status::Error("not an object key: " + std::string(key), 400);
  // Before encoding, prefix "site/", drive 7 and key K give "site/7/K".
  return "/" + UriEncode(c_.prefix + std::to_string(drive) + "/" + std::string(key), true);
}

// Fails only when the transfer itself fails. An HTTP error such as 404 comes back as a normal
// Reply, so each caller has to look at the status. Only a PUT sends the body, yet its hash is
// signed for every method, so other methods must pass an empty one.
Result<S3Objects::Reply> S3Objects::Send(
    const std::string& method, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& query,
    const std::vector<std::string>& headers, std::string_view body) const {
  CURL* h = Handle();
  std::string url = c_.endpoint + "/" + c_.bucket + path;
  for (size_t i = 0; i < query.size(); ++i)
    url += (i ? "&" : "?") + UriEncode(query[i].first, false) + "=" + UriEncode(query[i].second, false);
  Reply r;
  Upload up{body};
  char err[CURL_ERROR_SIZE] = "";
  struct curl_slist* hl = nullptr;
  // The hash of the body is signed with it, so that the store refuses bytes
  // changed on the way.
  std::string sum = "x-amz-content-sha256: " + Hex(Sha256(body));
  // curl_slist_append copies the string, so the list does not depend on the locals it is built
  // from.
  hl = curl_slist_append(hl, sum.c_str());
  std::string token;
  if (!c_.creds.sessionToken.empty()) {
    token = "x-amz-security-token: " + c_.creds.sessionToken;
    hl = curl_slist_append(hl, token.c_str());
  }
  for (const auto& x : headers) hl = curl_slist_append(hl, x.c_str());
  // Names the signing scheme, region and service for libcurl, which computes the signature itself
  // and takes the access key and secret as user name and password.
  std::string sigv4 = "aws:amz:" + c_.region + ":s3";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which is needed when several threads make
  // requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, c_.creds.accessKey.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, c_.creds.secretKey.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  // A request given up when no byte moved for a minute.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  if (method == "HEAD") {
    // Makes the request a HEAD and tells libcurl to expect no body. Merely renaming the method
    // would leave it waiting for the bytes that Content-Length announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, Feed);
    curl_easy_setopt(h, CURLOPT_READDATA, &up);
    // With the size known, libcurl sends a Content-Length instead of a chunked body.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  // libcurl uses the list without copying it, so it may be freed only after the transfer; freeing
  // it before the check below covers the failure path too.
  curl_slist_free_all(hl);
  // The messages name the store and the method, never the URL's query nor
  // a credential.
  if (rc != CURLE_OK)
    return Status::Error("the store " + c_.endpoint + " fails a " + method + ": " +
                         (err[0] ? std::string(err) : curl_easy_strerror(rc)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  // Stays -1 when the store gives no length. For a HEAD this is the object's size, which Size and
  // Compare rely on.
  curl_off_t len = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  r.length = len;
  return r;
}

// Decides whether the object already stored under a taken key equals the offered bytes, so that
// repeating a put gives kSame and a clash gives kOther.
Result<PutOutcome> S3Objects::Compare(const std::string& path, std::string_view bytes) const {
  ASSIGN_OR_RETURN(Reply head, Send("HEAD", path, {}, {}, {}));
  if (head.status == 404) return Status::Error("the store answers 412 for a key it does not hold");
  if (head.status / 100 != 2) return Status::Error("store HEAD: " + Reason(head.status, head.body));
  // Differing lengths settle the matter without a download; only objects of equal length are
  // fetched and compared byte by byte.
  if (head.length != static_cast<int64_t>(bytes.size())) return PutOutcome::kOther;
  ASSIGN_OR_RETURN(Reply get, Send("GET", path, {}, {}, {}));
  if (get.status / 100 != 2) return Status::Error("store GET: " + Reason(get.status, get.body));
  return get.body == bytes ? PutOutcome::kSame : PutOutcome::kOther;
}

Result<PutOutcome> S3Objects::PutPath(const std::string& path, std::string_view bytes) const {
  if (!conditional_) {
    // The store would replace an object in place: look first. Two puts of
    // one key at once can still both store; the service's own puts are the
    // only ones such a store gets (mounts go through the service).
    ASSIGN_OR_RETURN(Reply head, Send("HEAD", path, {}, {}, {}));
    if (head.status / 100 == 2) return Compare(path, bytes);
  }
  // The condition is sent in either mode. A store that honours it answers 412 for a taken key, and
  // Compare then tells a repeat from a clash.
  ASSIGN_OR_RETURN(Reply r, Send("PUT", path, {}, {"If-None-Match: *"}, bytes));
  if (r.status / 100 == 2) return PutOutcome::kStored;
  if (r.status == 412) return Compare(path, bytes);
  // A 413 from the store is passed on as such, matching the writer's own size error; other
  // failures become 500.
  return Status::Error("store PUT: " + Reason(r.status, r.body), r.status == 413 ? 413 : 500);
}

Result<std::unique_ptr<ObjectStore::Writer>> S3Objects::Create(int64_t drive,
                                                               std::string_view key) const {
  // The path is built only to check the key, so that a bad one fails now and not in Finish after
  // the whole object has been buffered.
  RETURN_IF_ERROR(PathOf(drive, key).status());
  return std::unique_ptr<ObjectStore::Writer>(
      new S3Writer(this, drive, std::string(key), c_.maxObject));
}

Result<PutOutcome> S3Objects::Put(int64_t drive, std::string_view key,
                                  std::string_view bytes) const {
  ASSIGN_OR_RETURN(std::string path, PathOf(drive, key));
  return PutPath(path, bytes);
}

// A missing object is a success holding no value; an error means that the store could not tell.
Result<std::optional<int64_t>> S3Objects::Size(int64_t drive, std::string_view key) const {
  ASSIGN_OR_RETURN(std::string path, PathOf(drive, key));
  ASSIGN_OR_RETURN(Reply r, Send("HEAD", path, {}, {}, {}));
  if (r.status == 404) return std::optional<int64_t>();
  if (r.status / 100 != 2) return Status::Error("store HEAD " + std::string(key) + ": " + Reason(r.status, r.body));
  return std::optional<int64_t>(r.length);
}

Result<std::unique_ptr<ObjectStore::Reader>> S3Objects::OpenReader(int64_t drive,
                                                                   std::string_view key) const {
  ASSIGN_OR_RETURN(auto size, Size(drive, key));
  // A missing object gives a null reader inside a successful result, so callers have to test the
  // pointer as well as the status.
  if (!size) return std::unique_ptr<Reader>();
  return std::unique_ptr<Reader>(new S3Reader(this, drive, std::string(key), *size));
}

Result<std::string> S3Objects::GetRange(int64_t drive, std::string_view key, int64_t off,
                                        int64_t n) const {
  ASSIGN_OR_RETURN(std::string path, PathOf(drive, key));
  // Both ends of an HTTP range are inclusive, hence the -1: off 4194304 and n 1000 ask for bytes
  // 4194304-4195303. n must be at least 1, which ReadAt ensures.
  std::string range = "Range: bytes=" + std::to_string(off) + "-" + std::to_string(off + n - 1);
  ASSIGN_OR_RETURN(Reply r, Send("GET", path, {}, {range}, {}));
  if (r.status == 404) return Status::Error("no object " + std::string(key), 404);
  if (r.status == 206) return std::move(r.body);
  // The whole object came back, so the wanted part is cut out of it. The size test keeps substr
  // from throwing on an offset beyond the body.
  if (r.status == 200 && static_cast<int64_t>(r.body.size()) >= off)  // the range was ignored
    return r.body.substr(static_cast<size_t>(off), static_cast<size_t>(n));
  return Status::Error("store GET " + std::string(key) + ": " + Reason(r.status, r.body));
}

Result<std::string> S3Objects::ReadAll(int64_t drive, std::string_view key, int64_t max) const {
  ASSIGN_OR_RETURN(std::string path, PathOf(drive, key));
  ASSIGN_OR_RETURN(Reply r, Send("GET", path, {}, {}, {}));
  if (r.status == 404) return Status::Error("no object " + std::string(key), 404);
  if (r.status / 100 != 2) return Status::Error("store GET " + std::string(key) + ": " + Reason(r.status, r.body));
  if (static_cast<int64_t>(r.body.size()) > max)
    return Status::Error("object " + std::string(key) + " is too large");
  return std::move(r.body);
}

Status S3Objects::Remove(int64_t drive, std::string_view key) const {
  ASSIGN_OR_RETURN(std::string path, PathOf(drive, key));
  ASSIGN_OR_RETURN(Reply r, Send("DELETE", path, {}, {}, {}));
  // An object that is already gone counts as removed, so a removal can be repeated.
  if (r.status / 100 != 2 && r.status != 404)
    return Status::Error("store DELETE " + std::string(key) + ": " + Reason(r.status, r.body));
  return {};
}

Status S3Objects::ForEach(
    int64_t drive, const std::function<void(const std::string&, int64_t, int64_t)>& fn) const {
  // The closing slash keeps drive 1 from also listing the objects of drive 12.
  const std::string prefix = c_.prefix + std::to_string(drive) + "/";
  std::string next;
  for (;;) {
    // In the order of their names, as the signature wants them.
    std::vector<std::pair<std::string, std::string>> q;
    if (!next.empty()) q.emplace_back("continuation-token", next);
    q.insert(q.end(), {{"list-type", "2"}, {"max-keys", std::to_string(c_.listPage)}, {"prefix", prefix}});
    // fn runs as each page arrives, so when a later page fails it has already been called for the
    // objects of earlier ones.
    ASSIGN_OR_RETURN(Reply r, Send("GET", "", q, {}, {}));
    if (r.status / 100 != 2) return Status::Error("store list: " + Reason(r.status, r.body));
    size_t at = 0;
    for (;;) {
      size_t begin = r.body.find("<Contents>", at);
      if (begin == std::string::npos) break;
      size_t end = r.body.find("</Contents>", begin);
      if (end == std::string::npos) break;
      // Every search starts again at the entry's beginning, so the order of its child elements
      // does not matter, and end keeps a missing one from being taken out of the next entry.
      size_t p = begin;
      auto name = Element(r.body, "Key", &p, end);
      p = begin;
      auto size = Element(r.body, "Size", &p, end);
      p = begin;
      auto when = Element(r.body, "LastModified", &p, end);
      at = end;
      if (!name || !size || name->rfind(prefix, 0) != 0) continue;
      std::string key = name->substr(prefix.size());
      // Names under the drive's folder that are not valid keys are passed over silently, as the
      // other calls could not address them.
      if (!proto::ValidKey(key)) continue;
      fn(key, std::atoll(size->c_str()), when ? ParseIsoTime(*when) : 0);
    }
    size_t p = 0;
    auto truncated = Element(r.body, "IsTruncated", &p);
    p = 0;
    auto token = Element(r.body, "NextContinuationToken", &p);
    // Another page is asked for only when the store says the list is cut short and also gives a
    // token; without a token the same first page would be requested again.
    if (!truncated || *truncated != "true" || !token || token->empty()) return {};
    next = *token;
  }
}

Result<std::string> S3Objects::Presign(const std::string& method, int64_t drive,
                                       std::string_view key, int64_t now, int64_t lifetime) const {
  ASSIGN_OR_RETURN(std::string path, PathOf(drive, key));
  // A put is signed with its condition: a request without it (which would
  // replace a stored object) does not match the signature.
  std::vector<std::pair<std::string, std::string>> extra;
  if (method == "PUT") extra.emplace_back("if-none-match", "*");
  // The bucket goes in front of the path just as in Send's URLs, and host_ has no default port. No
  // request is made here, so a URL can be signed for a key that holds no object.
  return PresignS3Url(c_.creds, c_.region, scheme_, host_, method, "/" + c_.bucket + path, now,
                      lifetime, extra);
}

}  // namespace vantrel::service
