#include "service/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "service/crypto.h"
#include "service/space.h"
#include "service/pg_meta.h"
#include "service/pg_shared.h"
#include "service/sqlite_meta.h"
#include "volume/proto/headers.h"
#include "volume/proto/keys.h"
#include "volume/util/clock.h"
#include "volume/util/log.h"
#include "volume/util/progress.h"

namespace vantrel::service {
namespace {

constexpr const char* kSecretFile = "secret";
constexpr const char* kMetaFile = "meta.db";

std::string MetaPath(const std::string& dir) { return dir + "/" + kMetaFile; }

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status WriteSecret(const std::string& path) {
  ASSIGN_OR_RETURN(std::string raw, RandomBytes(32));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("create " + path + ": " + std::strerror(errno));
  std::string hex = Hex(raw) + "\n";
  bool ok = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return Status::Error("write " + path + ": " + std::strerror(errno));
  return {};
}

Result<std::string> ReadSecret(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Status::Error("no signing secret at " + path);
  if ((st.st_mode & 077) != 0)
    return Status::Error(path + " can be read by others; make it mode 0600 (chmod 600)");
  std::ifstream in(path);
  std::string hex;
  in >> hex;
  auto raw = Unhex(hex);
  if (!raw.ok() || raw->size() < 16) return Status::Error(path + " holds no signing secret");
  return *raw;
}

bool Loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, int>> SplitAddr(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Status::Error("listen address " + addr + " has no port");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    return Status::Error("listen address " + addr + " has no port");
  }
  if (port < 0 || port > 65535) return Status::Error("port out of range in " + addr);
  return std::make_pair(host, port);
}

// The listening socket may take over an address whose last connections
// linger in TIME_WAIT (a quick restart), but never share a port with another
// listener: with SO_REUSEPORT, which the HTTP library sets by default, a
// second server on the port would start and take every other connection.
void ListenerOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why host:port cannot be bound: the library only says that it failed, so
// the bind is tried again here to learn the reason.
std::string BindFailure(const std::string& host, int port) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0)
    return ::gai_strerror(rc);
  int err = 0;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    ListenerOptions(fd);
    bool bound = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    err = bound ? 0 : errno;
    ::close(fd);
    if (!bound) break;
  }
  ::freeaddrinfo(res);
  if (err == EADDRINUSE) return "address in use (another server listens there)";
  return err != 0 ? std::strerror(err) : "the address was taken meanwhile";
}

proto::Attr RootAttr() {
  proto::Attr a;
  a.Mode = S_IFDIR | 0755;
  a.Nlink = 2;
  a.Uid = 1000;
  a.Gid = 1000;
  int64_t now = NowNs();
  a.Atime = a.Mtime = a.Ctime = now;
  return a;
}

}  // namespace

int64_t DriveIdentity(std::string_view epoch) {
  std::string h = Sha256(std::string("drive identity\n").append(epoch));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(h[static_cast<size_t>(i)]);
  v &= ~(uint64_t{1} << 63);  // positive, as a signed 64-bit ID
  return v == 0 ? 1 : static_cast<int64_t>(v);
}

Status Service::Init(const std::string& dataDir) {
  Options o;
  o.dataDir = dataDir;
  return Init(o);
}

namespace {

Result<std::unique_ptr<Meta>> OpenMeta(const Options& o, bool create) {
  if (o.meta.empty()) {
    ASSIGN_OR_RETURN(auto m, SqliteMeta::Open(MetaPath(o.dataDir), create, create ? 1 : 8));
    return std::unique_ptr<Meta>(std::move(m));
  }
  if (!IsPostgresUrl(o.meta))
    return Status::Error("--meta names a PostgreSQL database, postgresql://HOST/DB, not " +
                         o.meta.substr(0, 64));
  ASSIGN_OR_RETURN(auto m, PgMeta::Open(PgTarget{o.meta, o.metaPasswordFile}, create,
                                        create ? 1 : 8, create ? 1 : 16));
  return std::unique_ptr<Meta>(std::move(m));
}

// Whether the data directory was made by Init: with SQLite the database is
// in it; with PostgreSQL the secret is.
bool Initialised(const Options& o) {
  return Exists(o.meta.empty() ? MetaPath(o.dataDir) : o.dataDir + "/" + kSecretFile);
}

}  // namespace

Status Service::Init(const Options& opts) {
  const std::string& dataDir = opts.dataDir;
  if (::mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST)
    return Status::Error("mkdir " + dataDir + ": " + std::strerror(errno));
  if (Exists(MetaPath(dataDir)) || Exists(dataDir + "/" + kSecretFile))
    return Status::Error(dataDir + " holds a service already");
  if (!opts.meta.empty() && !IsPostgresUrl(opts.meta))
    return Status::Error("--meta names a PostgreSQL database, postgresql://HOST/DB, not " +
                         opts.meta.substr(0, 64));
  // A database that cannot be reached leaves no half-made data directory.
  if (!opts.meta.empty()) RETURN_IF_ERROR(OpenMeta(opts, true).status());
  RETURN_IF_ERROR(WriteSecret(dataDir + "/" + kSecretFile));
  if (opts.meta.empty()) {
    RETURN_IF_ERROR(OpenMeta(opts, true).status());
    // The database holds token hashes and names: for the service's user only.
    // SQLite gives its -wal and -shm files the database file's mode.
    if (::chmod(MetaPath(dataDir).c_str(), 0600) != 0)
      return Status::Error("chmod " + MetaPath(dataDir) + ": " + std::strerror(errno));
  }
  if (::mkdir((dataDir + "/objects").c_str(), 0700) != 0 && errno != EEXIST)
    return Status::Error("mkdir objects: " + std::string(std::strerror(errno)));
  return SyncDir(dataDir);
}

Result<std::unique_ptr<Service>> Service::Open(const Options& opts) {
  if (opts.create && !Initialised(opts)) RETURN_IF_ERROR(Init(opts));
  if (!Initialised(opts))
    return Status::Error(opts.dataDir + " holds no service; run vantrel-service init first");
  auto s = std::unique_ptr<Service>(new Service(opts));
  ASSIGN_OR_RETURN(s->secret_, ReadSecret(opts.dataDir + "/" + kSecretFile));
  ASSIGN_OR_RETURN(s->meta_, OpenMeta(opts, false));
  if (!opts.meta.empty()) {
    PgTarget target{opts.meta, opts.metaPasswordFile};
    ASSIGN_OR_RETURN(s->feed_, PgFeed::Open(target));
    ASSIGN_OR_RETURN(auto mounts, PgMounts::Open(target, opts.liveFor));
    s->pgMounts_ = mounts.get();
    s->mounts_ = std::move(mounts);
  }
  s->objects_ = opts.objects ? opts.objects
                             : std::make_shared<ObjectFiles>(opts.dataDir + "/objects");
  // The free-space floor guards the disk the objects are written to: the
  // data directory's, unless they live in another store.
  if (auto* files = dynamic_cast<const ObjectFiles*>(s->objects_.get())) s->roomDir_ = files->root();
  if (opts.testFaults) s->faults_ = std::make_unique<Faults>();
  return s;
}

Service::Service(const Options& o)
    : opts_(o),
      feed_(std::make_unique<ChangeFeed>()),
      mounts_(std::make_unique<Mounts>(o.liveFor)),
      minFree_(o.minFree) {}

int64_t Service::Now() const { return opts_.clock ? opts_.clock() : NowNs(); }

Result<int64_t> Service::DiskFreeBytes() const {
  if (roomDir_.empty()) return Status::Error("the objects are kept in a store of their own");
  return opts_.diskFree ? opts_.diskFree() : FreeBytes(roomDir_);
}

uint64_t Service::FreeToGive() const { return service::FreeToGive(DiskFreeBytes(), minFree_.load()); }

Service::~Service() { Stop(); }

Result<DriveRow> Service::CreateDrive(const std::string& name, uint64_t quota, uint64_t files) {
  if (name.empty() || name.size() > 255) return Status::Error("a drive name has 1 to 255 bytes");
  ASSIGN_OR_RETURN(auto txn, meta_->Write());
  ASSIGN_OR_RETURN(auto existing, txn->GetDriveByName(name));
  if (existing) return Status::Error("a drive named " + name + " exists already");
  ASSIGN_OR_RETURN(std::string epoch, RandomBytes(8));
  ASSIGN_OR_RETURN(int64_t id, txn->CreateDrive(name, quota, files, Hex(epoch), RootAttr()));
  ASSIGN_OR_RETURN(auto d, txn->GetDrive(id));
  RETURN_IF_ERROR(txn->Commit());
  return *d;
}

Result<DriveRow> Service::Drive(const std::string& name) {
  ASSIGN_OR_RETURN(auto txn, meta_->Read());
  ASSIGN_OR_RETURN(auto d, txn->GetDriveByName(name));
  if (!d) return Status::Error("no drive named " + name);
  return *d;
}

Result<std::vector<DriveRow>> Service::Drives() {
  ASSIGN_OR_RETURN(auto txn, meta_->Read());
  return txn->ListDrives();
}

Status Service::SetQuota(const std::string& drive, uint64_t quota, uint64_t files) {
  ASSIGN_OR_RETURN(auto txn, meta_->Write());
  ASSIGN_OR_RETURN(auto d, txn->GetDriveByName(drive));
  if (!d) return Status::Error("no drive named " + drive);
  RETURN_IF_ERROR(txn->SetQuota(d->id, quota, files));
  return txn->Commit();
}

Result<NewTokenInfo> Service::AddToken(const std::string& drive) {
  ASSIGN_OR_RETURN(std::string token, NewToken());
  ASSIGN_OR_RETURN(auto txn, meta_->Write());
  ASSIGN_OR_RETURN(auto d, txn->GetDriveByName(drive));
  if (!d) return Status::Error("no drive named " + drive);
  ASSIGN_OR_RETURN(int64_t id, txn->AddToken(d->id, Sha256(token), NowNs()));
  RETURN_IF_ERROR(txn->Commit());
  return NewTokenInfo{id, token};
}

Result<SessionDrive> Service::EnsureDrive(const std::string& name, uint64_t quota,
                                          uint64_t files) {
  auto d = Drive(name);
  if (!d.ok()) {
    auto made = CreateDrive(name, quota, files);
    // Another caller may have made it between the two transactions.
    d = made.ok() ? made : Drive(name);
    if (!d.ok()) return made.status();
  }
  ASSIGN_OR_RETURN(std::string token, NewToken());
  // With PostgreSQL every service process on the store takes the token.
  if (pgMounts_) RETURN_IF_ERROR(pgMounts_->AddSession(Sha256(token), d->id));
  {
    std::lock_guard lk(sessionMu_);
    sessionTokens_[Sha256(token)] = d->id;
  }
  return SessionDrive{*d, token};
}

Result<std::vector<TokenRow>> Service::Tokens(const std::string& drive) {
  ASSIGN_OR_RETURN(auto txn, meta_->Read());
  ASSIGN_OR_RETURN(auto d, txn->GetDriveByName(drive));
  if (!d) return Status::Error("no drive named " + drive);
  return txn->ListTokens(d->id);
}

Status Service::RevokeToken(int64_t id) {
  ASSIGN_OR_RETURN(auto txn, meta_->Write());
  ASSIGN_OR_RETURN(bool gone, txn->RevokeToken(id));
  if (!gone)
    return Status::Error("no valid token " + std::to_string(id) +
                         " (none was made, or it is revoked already)");
  return txn->Commit();
}

std::chrono::nanoseconds Service::readWindow() const {
  return ReadWindow(opts_.signFor, opts_.pollHold, opts_.liveFor);
}

Result<GcReport> Service::Gc(std::optional<std::chrono::seconds> commitWindow) {
  CollectRules rules;
  rules.readWindow = readWindow();
  rules.commitWindow = commitWindow.value_or(opts_.commitWindow);
  rules.scan = true;
  return Collect(*meta_, *objects_, rules, Now());
}

uint64_t Service::collections() {
  std::lock_guard lk(collectMu_);
  return collections_;
}

bool Service::WaitCollections(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(collectMu_);
  return collectCv_.wait_until(lk, deadline, [&] { return collections_ > seen; });
}

void Service::CollectLoop() {
  constexpr auto kScanEvery = std::chrono::hours(24);
  auto nextScan = std::chrono::steady_clock::now();  // the first pass scans
  for (;;) {
    CollectRules rules;
    rules.readWindow = readWindow();
    rules.commitWindow = opts_.commitWindow;
    rules.scan = std::chrono::steady_clock::now() >= nextScan;
    rules.stopping = [this] {
      std::lock_guard lk(collectMu_);
      return collectStop_;
    };
    if (rules.scan) nextScan = std::chrono::steady_clock::now() + kScanEvery;
    auto rep = Collect(*meta_, *objects_, rules, Now());
    if (!rep.ok()) {
      Logf("collecting objects that no file names: {}", rep.status().message());
    } else if (rep->removed > 0) {
      Logf("collected {} objects ({}) that no file names any more", rep->removed,
           HumanBytes(static_cast<uint64_t>(rep->removedBytes)));
    }
    std::unique_lock lk(collectMu_);
    collections_++;
    collectCv_.notify_all();
    if (collectCv_.wait_for(lk, opts_.collectEvery, [&] { return collectStop_; })) return;
  }
}

Result<int> Service::Start(const std::string& addr) {
  if (http_) return Status::Error("the service is running already");
  ASSIGN_OR_RETURN(auto hp, SplitAddr(addr));
  auto [host, port] = hp;
  if (opts_.testFaults && !Loopback(host))
    return Status::Error("the test fault knobs are only offered on a loopback address, not " +
                         host);
  bool tls = !opts_.certFile.empty() || !opts_.keyFile.empty();
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(opts_.certFile.c_str(), opts_.keyFile.c_str());
    if (!ssl->is_valid())
      return Status::Error("the certificate " + opts_.certFile + " or key " + opts_.keyFile +
                           " does not load");
    http_ = std::move(ssl);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  int threads = std::max(opts_.threads, 8);
  maxHeldPolls_ = threads - std::max(4, threads / 8);
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_payload_max_length(
      std::max<size_t>(opts_.maxCallBody, static_cast<size_t>(opts_.maxObject)));
  http_->set_tcp_nodelay(true);  // replies go out as headers and body: no wait for an ACK between them
  http_->set_keep_alive_max_count(100000);
  http_->set_keep_alive_timeout(opts_.keepAlive.count());
  http_->set_read_timeout(60, 0);
  http_->set_write_timeout(60, 0);
  http_->set_socket_options(ListenerOptions);
  Route();
  int bound = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    http_.reset();
    return Status::Error("cannot listen on " + addr + ": " + BindFailure(host, port));
  }
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  url_ = std::string(tls ? "https://" : "http://") + h + ":" + std::to_string(bound);
  feed_->Restart();
  if (opts_.collectEvery.count() > 0) {
    {
      std::lock_guard lk(collectMu_);
      collectStop_ = false;
    }
    collector_ = std::thread([this] { CollectLoop(); });
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  listener_ = std::thread([this, ended] {
    http_->listen_after_bind();
    *ended = true;
  });
  // A Stop before the accept loop runs would find nothing to stop and then
  // wait for that loop for ever: return only once it runs.
  while (!http_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void Service::Stop() {
  if (!http_) return;
  {
    std::lock_guard lk(collectMu_);
    collectStop_ = true;
  }
  collectCv_.notify_all();
  if (collector_.joinable()) collector_.join();
  feed_->Stop();  // held polls answer now
  http_->stop();
  if (listener_.joinable()) listener_.join();
  http_.reset();
}

void Service::Reply(httplib::Response& res, int status, const std::string& body, bool text) {
  res.status = status;
  proto::SetHeader(res.headers, proto::kHeaderInstance, std::to_string(opts_.instance));
  if (text) {
    res.set_content(body + "\n", "text/plain; charset=utf-8");
  } else {
    res.set_content(body, "application/octet-stream");
  }
}

void Service::CutReply(httplib::Response& res, int status) {
  res.status = status;
  proto::SetHeader(res.headers, proto::kHeaderInstance, std::to_string(opts_.instance));
  res.set_header("Connection", "close");
  // A body of one byte is announced and none is sent, so that no client can
  // take the reply for a whole one.
  res.set_content_provider(1, "application/octet-stream",
                           [](size_t, size_t, httplib::DataSink&) { return false; });
}

Result<Service::Caller> Service::Authorize(const httplib::Request& req, bool needProto) {
  if (needProto) {
    std::string proto = proto::GetHeader(req.headers, proto::kHeaderProto);
    if (proto != proto::kProtoVersion)
      return Status::Error("this service speaks protocol 4, not \"" + proto.substr(0, 16) + "\"",
                           400);
  }
  std::string auth = req.get_header_value(proto::kHeaderAuthorization);
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0)
    return Status::Error("the call carries no access token", 401);
  std::string hash = Sha256(std::string_view(auth).substr(kBearer.size()));
  ASSIGN_OR_RETURN(auto txn, meta_->Read());
  std::optional<int64_t> session;
  {
    std::lock_guard lk(sessionMu_);
    auto it = sessionTokens_.find(hash);
    if (it != sessionTokens_.end()) session = it->second;
  }
  std::optional<TokenRow> tok;
  if (!session) {
    ASSIGN_OR_RETURN(tok, txn->FindToken(hash));
    // A session token of another service process on the store.
    if (!tok && pgMounts_) session = pgMounts_->FindSession(hash);
  }
  Caller c;
  if (session) {
    ASSIGN_OR_RETURN(auto d, txn->GetDrive(*session));
    if (!d) return Status::Error("the access token is not valid", 401);
    c = Caller{d->id, d->name, 0, DriveIdentity(d->epoch), ""};
  } else {
    if (!tok || !SameSecret(tok->hash, hash))
      return Status::Error("the access token is not valid", 401);
    c = Caller{tok->drive, tok->driveName, 0, DriveIdentity(tok->epoch), hash};
  }
  // A mount names the drive it was made for. Another drive under the same
  // token's name (a data directory made again, another service on the same
  // address) may hand out the same mount numbers and object keys with other
  // bytes behind them: such a mount is no client of this drive.
  std::string drive = proto::GetHeader(req.headers, proto::kHeaderDrive);
  if (!drive.empty() && drive != std::to_string(c.identity))
    return Status::Error("unknown client: the mount was made for another drive (" +
                             drive.substr(0, 20) + ")",
                         401);
  std::string client = proto::GetHeader(req.headers, proto::kHeaderClient);
  if (!client.empty()) {
    uint32_t num = proto::ParseInstance(client);  // the same unsigned 32-bit decimal form
    if (num == 0 && client != "0") return Status::Error("unknown client " + client.substr(0, 16), 401);
    if (num != 0) {
      ASSIGN_OR_RETURN(auto row, txn->GetClient(num));
      if (!row || row->drive != c.drive)
        return Status::Error("unknown client " + std::to_string(num) + " for this drive", 401);
      c.client = num;
    }
  }
  return c;
}

void Service::Route() {
  http_->Post(R"(/c/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    Call(req.matches[1], req, res);
  });

  http_->Get(R"(/o/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    auto c = Authorize(req, true);
    if (!c.ok()) return Reply(res, c.status().code(), c.status().message(), true);
    GetObject(c->drive, req.matches[1], req, res);
  });
  http_->Get(R"(/s/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string key = req.matches[1];
    auto drive = CheckSignature("GET", key, req);
    if (!drive.ok()) return Reply(res, drive.status().code(), drive.status().message(), true);
    GetObject(*drive, key, req, res);
  });

  auto put = [this](bool signedUrl) {
    return [this, signedUrl](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& read) {
      std::string key = req.matches[1];
      // A PUT refused before its body is read leaves that body on the
      // connection, where it would be taken for the next request: the
      // connection ends with the reply.
      auto refuse = [&](int status, const std::string& why) {
        Reply(res, status, why, true);
        res.set_header("Connection", "close");
      };
      int64_t drive = 0;
      if (signedUrl) {
        auto d = CheckSignature("PUT", key, req);
        if (!d.ok()) return refuse(d.status().code(), d.status().message());
        drive = *d;
      } else {
        auto c = Authorize(req, true);
        if (!c.ok()) return refuse(c.status().code(), c.status().message());
        drive = c->drive;
      }
      if (!proto::ValidKey(key)) return refuse(400, "not an object key: " + key.substr(0, 300));
      if (auto fault = faults_ ? faults_->TakeUploadFault() : std::nullopt) {
        if (fault->mode == UploadFault::kFail)
          return refuse(fault->status, "PUT: a failure made by the test fault knobs");
        // Reads the first bytes only, stores none of them, and ends the
        // connection without a whole reply.
        int64_t seen = 0;
        read([&](const char*, size_t n) {
          seen += static_cast<int64_t>(n);
          return seen < fault->after;
        });
        return CutReply(res, 500);
      }
      // Below the free-space floor nothing is stored; the mount stores the
      // object again later. A store that fails on a disk that has reached
      // the floor meanwhile is refused the same way.
      const std::string declared = req.get_header_value("Content-Length");
      int64_t incoming = 0;
      try {
        incoming = declared.empty() ? 0 : std::stoll(declared);
      } catch (...) {
        return refuse(400, "PUT: the Content-Length is not a number");
      }
      const DiskFree diskFree = [this] { return DiskFreeBytes(); };
      auto noRoom = [&](const Status& room) {
        if (room.code() == kNoRoom) roomRefusals_++;
        refuse(room.code() ? room.code() : 500, room.message());
      };
      if (Status room = CheckRoom(diskFree, roomDir_.empty() ? int64_t{0} : minFree_.load(), incoming); !room.ok())
        return noRoom(room);
      auto failed = [&](const Status& why) {
        Status room = CheckRoom(diskFree, roomDir_.empty() ? int64_t{0} : minFree_.load(), 0);
        if (!room.ok() && room.code() == kNoRoom) return noRoom(room);
        refuse(why.code() ? why.code() : 500, why.message());
      };
      auto w = objects_->Create(drive, key);
      if (!w.ok()) return failed(w.status());
      Status st;
      int64_t got = 0;
      const bool whole = read([&](const char* data, size_t n) {
        got += static_cast<int64_t>(n);
        if (got > opts_.maxObject) {
          st = Status::Error("the object is larger than " + std::to_string(opts_.maxObject) +
                             " bytes", 413);
          return false;
        }
        st = (*w)->Write(data, n);
        return st.ok();
      });
      if (!st.ok()) return st.code() ? refuse(st.code(), st.message()) : failed(st);
      // A body cut short (the sender died or the connection broke midway) is
      // no object: storing its first part would make the key hold other bytes
      // than the sender's when it stores the object again.
      if (!whole || (!declared.empty() && declared != std::to_string(got)))
        return refuse(400, "PUT: the body ended before its declared length");
      auto done = (*w)->Finish();
      if (!done.ok()) return failed(done.status());
      if (*done == PutOutcome::kOther) return Reply(res, 412, "object exists with other content", true);
      Reply(res, 200, "", false);
    };
  };
  http_->Put(R"(/o/(.*))", put(false));
  http_->Put(R"(/s/(.*))", put(true));

  if (faults_) {
    http_->Post("/t/faults", [this](const httplib::Request& req, httplib::Response& res) {
      Status st = faults_->SetFromJson(req.body);
      if (!st.ok()) return Reply(res, 400, st.message(), true);
      Reply(res, 200, "", false);
    });
  }
}

void Service::GetObject(int64_t drive, const std::string& key, const httplib::Request& req,
                        httplib::Response& res) {
  if (!proto::ValidKey(key)) return Reply(res, 400, "not an object key: " + key.substr(0, 300), true);
  auto opened = objects_->OpenReader(drive, key);
  if (!opened.ok()) return Reply(res, 500, opened.status().message(), true);
  if (!*opened) return Reply(res, 404, "object not found", true);
  std::shared_ptr<ObjectStore::Reader> reader = std::move(*opened);
  std::optional<ObjectFault> fault;
  if (faults_) fault = faults_->TakeObjectFault();
  if (fault && fault->mode == ObjectFault::kStatus)
    return Reply(res, fault->status, "the store is unavailable (a test fault)", true);
  proto::SetHeader(res.headers, proto::kHeaderInstance, std::to_string(opts_.instance));
  int64_t sent = 0;
  // The body is streamed from the store (ranges are cut by the server from
  // the offsets it asks for), never copied whole into memory.
  res.set_content_provider(
      static_cast<size_t>(reader->size()), "application/octet-stream",
      [this, reader, fault, sent](size_t offset, size_t length, httplib::DataSink& sink) mutable {
        // A small first piece, so that a reader waiting for the object's
        // first bytes gets them after one short disk read, not a 1 MiB one.
        size_t n = std::min<size_t>(length, sent == 0 ? 64 << 10 : 1 << 20);
        if (fault && sent + static_cast<int64_t>(n) > fault->after) {
          n = static_cast<size_t>(std::max<int64_t>(0, fault->after - sent));
          if (n == 0) {
            if (fault->mode == ObjectFault::kStall) {
              // Holds the connection without a byte moving, then drops it.
              feed_->Wait(-1, UINT64_MAX, std::chrono::steady_clock::now() + fault->stall);
            }
            return false;
          }
        }
        // One buffer per request thread, reused by every download it serves.
        thread_local std::unique_ptr<char[]> buf(new char[1 << 20]);
        auto got = reader->ReadAt(static_cast<int64_t>(offset), buf.get(), n);
        if (!got.ok() || *got == 0) return false;
        sent += static_cast<int64_t>(*got);
        return sink.write(buf.get(), *got);
      });
}

std::string Service::SignUrl(const std::string& base, const std::string& method, int64_t drive,
                             const std::string& key, int64_t expires) const {
  std::string what = method + "\n" + std::to_string(drive) + "\n" + key + "\n" + std::to_string(expires);
  return base + "/s/" + key + "?d=" + std::to_string(drive) + "&e=" + std::to_string(expires) +
         "&sig=" + Hex(HmacSha256(secret_, what));
}

Result<int64_t> Service::CheckSignature(const std::string& method, const std::string& key,
                                        const httplib::Request& req) {
  int64_t drive = 0, expires = 0;
  try {
    drive = std::stoll(req.get_param_value("d"));
    expires = std::stoll(req.get_param_value("e"));
  } catch (...) {
    return Status::Error("the URL is not signed", 403);
  }
  std::string what = method + "\n" + std::to_string(drive) + "\n" + key + "\n" + std::to_string(expires);
  std::string want = Hex(HmacSha256(secret_, what));
  if (!SameSecret(want, req.get_param_value("sig")))
    return Status::Error("the signature does not match", 403);
  if (expires * 1000000000 < NowNs()) return Status::Error("the signature has expired", 403);
  return drive;
}

}  // namespace vantrel::service
