// vantrel-service: the reference drive service, as a library. The executable
// (main.cc) is a thin command line over it; the mount's command-line tool embeds
// it for a local drive, and tests start it in process on a free loopback port.
//
// A service with a lasting drive and token (what `vantrel-service` does):
//   Options o;
//   o.dataDir = dir;
//   o.create = true;                              // Init when dir holds no service
//   auto svc = Service::Open(o);
//   auto drive = (*svc)->CreateDrive("home");
//   auto tok = (*svc)->AddToken("home");           // tok->token is shown once
//   auto port = (*svc)->Start("127.0.0.1:0");     // serves until Stop()
//
// Embedded for one process (a local drive of `vantrel mount`): EnsureDrive
// makes the drive when the data directory has none of that name yet and gives
// a token that lives only as long as the Service object, so that running it
// again and again neither fails nor piles up tokens:
//   auto svc = Service::Open(o);
//   auto local = (*svc)->EnsureDrive("local");     // local->token, local->drive
//   auto port = (*svc)->Start("127.0.0.1:0");
//   ... mount (*svc)->url() with local->token ...
//   (*svc)->Stop();
// Import(*svc, "local", tree) (service/import.h) fills a drive from a local
// tree, before or while the service serves.
//
// The data directory holds "meta.db" (SQLite, the metadata; unless
// Options::meta names a PostgreSQL database), "secret" (the key that signs
// object URLs, mode 0600) and "objects/" (one file per object, unless
// Options::objects names another store).
// Thread-safe: administration calls may run while the service serves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/collector.h"
#include "service/faults.h"
#include "service/feed.h"
#include "service/meta.h"
#include "service/objects.h"
#include "service/space.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vantrel::service {

class PgMounts;

struct Options {
  std::string dataDir;
  // The metadata store: "" for SQLite ("meta.db" in dataDir), or a
  // PostgreSQL database "postgresql://HOST/DB" that several service
  // processes may share (the data directory then holds the secret and the
  // objects only). Its password comes from metaPasswordFile (its first line)
  // or libpq's PGPASSWORD / ~/.pgpass, never from the URL.
  std::string meta;
  std::string metaPasswordFile;
  bool create = false;      // Open initialises a data directory that has none yet
  bool sign = true;         // false: Sign answers Proxy and objects go through "/o"
  std::string publicUrl;    // base of signed URLs ("https://host:port"); default: from Host
  std::string certFile;     // HTTPS when both are given
  std::string keyFile;
  bool testFaults = false;  // the fault knobs; Start then accepts loopback addresses only
  // Request threads. A held Poll occupies one; at most threads - max(4,
  // threads / 8) polls are held at once, so that other calls always find a
  // thread, and a Poll beyond that is answered at once.
  int threads = 256;
  std::chrono::milliseconds pollHold{25000};  // how long a Poll waits for a change
  // How often a held Poll reads the drive again, for changes that other
  // processes made on the same data directory.
  std::chrono::milliseconds pollRecheck{1000};
  std::chrono::milliseconds liveFor{5000};    // a mount stays live this long after a call
  std::chrono::seconds signFor{3600};         // lifetime of a signed URL
  // Collection of objects that no file names (service/collector.h). While
  // the service serves, a pass over the replacements that commits noted runs
  // every collectEvery (0: none), and a pass over all objects once a day,
  // the first at the start.
  std::chrono::seconds collectEvery{60};
  // Objects that no file has named yet are kept this long after they were
  // stored: a mount may still commit them.
  std::chrono::seconds commitWindow{std::chrono::hours(24 * 6)};
  // Wall-clock time (ns since the epoch) of replacements and of collection;
  // the system clock when unset. Tests move it on.
  std::function<int64_t()> clock;
  // Stores that would leave less than this free on the disk of the objects
  // are refused with 507 (0: no floor).
  int64_t minFree = int64_t{1} << 30;
  // The free bytes of the objects' disk (when they are files of the data
  // directory): FreeBytes of their directory when unset. Tests give their
  // own figures.
  DiskFree diskFree;
  // How long an idle connection is kept open; Stop waits for idle connections
  // of clients still alive up to this long.
  std::chrono::seconds keepAlive{5};
  uint32_t instance = 1;                      // sent in the instance header
  size_t maxCallBody = 64 << 20;              // largest request body of a call
  int64_t maxObject = int64_t{256} << 20;     // largest object
  // Where objects are kept; null: as files in "objects/" of the data
  // directory. A store that signs URLs of its own (an S3 bucket) has mounts
  // read and write its objects there; "/o/" reaches it through the service.
  std::shared_ptr<ObjectStore> objects;
};

struct NewTokenInfo {
  int64_t id = 0;
  std::string token;  // shown once; only its hash is kept
};

// A drive and a token for it that lives as long as the Service object.
struct SessionDrive {
  DriveRow drive;
  std::string token;  // never stored; only its hash is kept, in memory
};

// The identity a drive shows its mounts (Hello's ID): 63 bits of a hash of the
// epoch drawn at random when the drive was made, never 0. A drive made again,
// or one of another data directory, has another, so a mount's cache of one
// drive is never taken for another's; the epoch of a drive never changes, so
// neither does its identity.
int64_t DriveIdentity(std::string_view epoch);

class Service {
 public:
  // Makes a data directory: the database and a new signing secret. Fails
  // when the directory holds a service already.
  static Status Init(const std::string& dataDir);
  // The same with the metadata store of opts (dataDir, meta, metaPasswordFile).
  static Status Init(const Options& opts);
  static Result<std::unique_ptr<Service>> Open(const Options& opts);
  ~Service();

  // Administration.
  Result<DriveRow> CreateDrive(const std::string& name, uint64_t quota = 0, uint64_t files = 0);
  Result<DriveRow> Drive(const std::string& name);
  Result<std::vector<DriveRow>> Drives();
  Status SetQuota(const std::string& drive, uint64_t quota, uint64_t files);
  Result<NewTokenInfo> AddToken(const std::string& drive);
  // The drive of that name, made (with the quotas) when there is none, and a
  // new token for it that no restart keeps. Idempotent for the drive.
  Result<SessionDrive> EnsureDrive(const std::string& name, uint64_t quota = 0,
                                   uint64_t files = 0);
  Result<std::vector<TokenRow>> Tokens(const std::string& drive);
  Status RevokeToken(int64_t id);
  // Removes the objects that no block map names and that no mount may still
  // need (service/collector.h): those replaced more than the read window
  // ago, and those that no file has named yet and that were stored more than
  // commitWindow ago (the service's own when not given).
  Result<GcReport> Gc(std::optional<std::chrono::seconds> commitWindow = std::nullopt);
  // How long this service keeps a replaced object.
  std::chrono::nanoseconds readWindow() const;
  // Passes of the service's own collector so far; WaitCollections waits
  // until more than `seen` have ended, or until deadline.
  uint64_t collections();
  bool WaitCollections(uint64_t seen, std::chrono::steady_clock::time_point deadline);
  // Changes the free-space floor of a running service.
  void SetMinFree(int64_t bytes) { minFree_ = bytes; }
  // Stores refused for the floor so far (for tests and monitoring).
  uint64_t roomRefusals() const { return roomRefusals_.load(); }

  // Serves on addr ("host:port"; port 0 picks a free one) until Stop.
  // Returns the port bound.
  Result<int> Start(const std::string& addr);
  // Ends held polls, stops accepting and joins the server. Idempotent.
  void Stop();
  // "http://host:port" of the running server.
  std::string url() const { return url_; }

  // How many polls are held now (for tests and monitoring).
  int heldPolls() const { return std::max(0, heldPolls_.load()); }

  Faults* faults() { return faults_.get(); }  // null unless Options::testFaults
  Meta& meta() { return *meta_; }
  const ObjectStore& objects() const { return *objects_; }
  // Wakes the polls of a drive after changes made outside a call (import).
  void Published(int64_t drive, uint64_t seq) { feed_->Publish(drive, seq); }

 private:
  explicit Service(const Options& o);

  struct Caller {
    int64_t drive = 0;
    std::string driveName;
    uint32_t client = 0;    // 0 when the call carries none
    int64_t identity = 0;   // DriveIdentity of the drive
    std::string tokenHash;  // of a stored token, which may be revoked; "" for a session's
  };

  void Route();
  Result<Caller> Authorize(const httplib::Request& req, bool needProto);
  void Call(const std::string& method, const httplib::Request& req, httplib::Response& res);
  Result<std::string> Dispatch(const std::string& method, const Caller& c,
                               const std::string& body, const httplib::Request& req);

  Result<std::string> Hello(const Caller& c, const std::string& body, const httplib::Request& req);
  // Whether the Hello's key proves that its caller holds the number.
  Result<bool> ProvesNumber(Txn& txn, uint32_t num, const httplib::Request& req);
  Result<std::string> Bye(const Caller& c, const std::string& body);
  Result<std::string> Alloc(const Caller& c, const std::string& body);
  Result<std::string> Watch(const Caller& c, const std::string& body);
  Result<std::string> Poll(const Caller& c, const std::string& body);
  Result<std::string> Blocks(const Caller& c, const std::string& body);
  Result<std::string> Sign(const Caller& c, const std::string& body, const httplib::Request& req);
  Result<std::string> Commit(const Caller& c, const std::string& body);

  void GetObject(int64_t drive, const std::string& key, const httplib::Request& req,
                 httplib::Response& res);
  // Checks a signed URL; the drive it was signed for, or a 403 failure.
  Result<int64_t> CheckSignature(const std::string& method, const std::string& key,
                                 const httplib::Request& req);
  std::string SignUrl(const std::string& base, const std::string& method, int64_t drive,
                      const std::string& key, int64_t expires) const;
  int64_t Now() const;
  // The free bytes of the objects' disk; an error when the service cannot
  // tell (objects in a store of their own, or the disk does not say).
  Result<int64_t> DiskFreeBytes() const;
  // Usage.Free of the replies: what the disk may still take above the floor.
  uint64_t FreeToGive() const;
  // The collector of a serving service: runs until Stop.
  void CollectLoop();
  void Reply(httplib::Response& res, int status, const std::string& body, bool text);
  // Sends the status line and the headers of a reply whose body never comes:
  // the connection ends first, as when the network fails mid-reply (the
  // test fault knobs only).
  void CutReply(httplib::Response& res, int status);

  Options opts_;
  std::string secret_;  // signing key; never logged
  std::unique_ptr<Meta> meta_;
  std::shared_ptr<ObjectStore> objects_;
  // The disk below the free-space floor: the object files' root, or empty
  // when objects live in a store of their own (no floor then).
  std::string roomDir_;
  std::unique_ptr<Faults> faults_;
  // In-process forms with SQLite; with PostgreSQL the forms that every
  // service process on the store shares (pg_shared.h).
  std::unique_ptr<ChangeFeed> feed_;
  std::unique_ptr<Mounts> mounts_;
  PgMounts* pgMounts_ = nullptr;  // mounts_ with PostgreSQL: also the session tokens

  std::atomic<int> heldPolls_{0};
  std::atomic<int64_t> minFree_{0};
  std::atomic<uint64_t> roomRefusals_{0};

  std::mutex collectMu_;  // leaf: guards the collector's state below
  std::condition_variable collectCv_;
  bool collectStop_ GUARDED_BY(collectMu_) = false;
  uint64_t collections_ GUARDED_BY(collectMu_) = 0;
  std::thread collector_;  // CollectLoop; joined by Stop
  int maxHeldPolls_ = 0;  // set by Start

  std::mutex sessionMu_;  // leaf: guards sessionTokens_
  std::map<std::string, int64_t> sessionTokens_ GUARDED_BY(sessionMu_);  // hash -> drive

  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;  // runs the accept loop; joined by Stop
  std::string url_;
};

}  // namespace vantrel::service
