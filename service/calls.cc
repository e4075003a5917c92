// The calls under "/c/": each decodes its request record, does its work on the
// metadata store and encodes its reply record. Failures are values whose code
// is the HTTP status; the reply body of a failure is its message.
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "service/commit.h"
#include "service/crypto.h"
#include "service/server.h"
#include "volume/proto/codec.h"
#include "volume/proto/headers.h"
#include "volume/proto/keys.h"
#include "volume/util/clock.h"
#include "volume/util/log.h"

namespace vantrel::service {
namespace {

constexpr uint64_t kAllocRange = 1024;     // inode numbers per Alloc
constexpr size_t kMaxWatchDirs = 4096;     // directories per Watch
constexpr size_t kMaxChanged = 10000;      // directories per Poll reply before Resync
constexpr size_t kMaxSignKeys = 1024;      // keys per Sign

template <class T>
Status DecodeReq(const std::string& method, const std::string& body, T* out) {
  Status st = proto::Decode(body, out);
  if (!st.ok()) return Status::Error(method + ": the request does not decode: " + st.message(), 400);
  return {};
}

// A mount's call holds its number live while it runs.
class LiveCall {
 public:
  LiveCall(Mounts& m, uint32_t num) : m_(m), num_(num) {
    if (num_) m_.Begin(num_);
  }
  ~LiveCall() {
    if (num_) m_.End(num_);
  }

 private:
  Mounts& m_;
  uint32_t num_;
};

// One of the limited places for a held Poll, taken while it waits.
class HeldPoll {
 public:
  HeldPoll(std::atomic<int>& n, int max) : n_(n) { taken_ = n_.fetch_add(1) < max; }
  ~HeldPoll() { n_.fetch_sub(1); }
  explicit operator bool() const { return taken_; }

 private:
  std::atomic<int>& n_;
  bool taken_ = false;
};

}  // namespace

void Service::Call(const std::string& method, const httplib::Request& req, httplib::Response& res) {
  if (req.body.size() > opts_.maxCallBody)
    return Reply(res, 413, method + ": the request is larger than " +
                               std::to_string(opts_.maxCallBody) + " bytes", true);
  auto caller = Authorize(req, true);
  if (!caller.ok()) return Reply(res, caller.status().code(), caller.status().message(), true);
  if (faults_) {
    if (auto f = faults_->TakeFailure(method)) {
      Reply(res, f->status,
            method + ": " + (f->message.empty() ? "a failure made by the test fault knobs" : f->message),
            true);
      if (f->status == 421)
        proto::SetHeader(res.headers, proto::kHeaderInstance,
                         std::to_string(f->instance ? f->instance : opts_.instance + 1));
      return;
    }
  }
  LiveCall live(*mounts_, caller->client);
  auto out = Dispatch(method, *caller, req.body, req);
  if (faults_) {
    auto d = faults_->DelayOf(method);
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
  if (!out.ok()) {
    int code = out.status().code();
    if (code < 400 || code > 599) {
      Logf("{}: {}", method, out.status().message());
      code = 500;
    }
    return Reply(res, code, out.status().message(), true);
  }
  if (faults_ && faults_->TakeLostReply(method)) return CutReply(res, 200);
  Reply(res, 200, *out, false);
}

Result<std::string> Service::Dispatch(const std::string& method, const Caller& c,
                                      const std::string& body, const httplib::Request& req) {
  if (method == proto::kHello) return Hello(c, body, req);
  if (method == proto::kBye) return Bye(c, body);
  if (method == proto::kAlloc) return Alloc(c, body);
  if (method == proto::kWatch) return Watch(c, body);
  if (method == proto::kPoll) return Poll(c, body);
  if (method == proto::kBlocks) return Blocks(c, body);
  if (method == proto::kSign) return Sign(c, body, req);
  if (method == proto::kCommit) return Commit(c, body);
  return Status::Error("no call named \"" + method.substr(0, 64) + "\"", 404);
}

Result<std::string> Service::Hello(const Caller& c, const std::string& body,
                                   const httplib::Request& http) {
  proto::HelloReq req;
  RETURN_IF_ERROR(DecodeReq("Hello", body, &req));
  if (req.Label.size() > 1024) return Status::Error("Hello: the label is longer than 1024 bytes", 400);
  ASSIGN_OR_RETURN(std::string key, RandomBytes(32));
  key = Hex(key);
  // Hellos of a drive take its write transaction one at a time, so no two of
  // them can both find a number free and take it.
  ASSIGN_OR_RETURN(auto txn, meta_->WriteDrive(c.drive));
  uint32_t num = 0;
  bool retaken = false;
  if (req.Client != 0) {
    // The number the mount's unsent journal was made under is given again
    // when it is this drive's and no live mount holds it, or when the mount
    // proves with the number's key that it is the one that holds it: that
    // holder ended without Bye (its cache directory is locked to one process).
    ASSIGN_OR_RETURN(auto row, txn->GetClient(req.Client));
    if (row && row->drive == c.drive) {
      const bool live = mounts_->Live(req.Client);
      bool proven = false;
      if (live) {
        ASSIGN_OR_RETURN(proven, ProvesNumber(*txn, req.Client, http));
      }
      if (!live || proven) {
        num = req.Client;
        retaken = live;
        RETURN_IF_ERROR(txn->SetClientLabel(num, req.Label));
      }
    }
  }
  if (num == 0) {
    ASSIGN_OR_RETURN(num, txn->NewClient(c.drive, req.Label));
  }
  RETURN_IF_ERROR(txn->SetClientKey(num, Sha256(key)));
  // Marked live before the drive's write transaction ends, so that the next
  // Hello for the number, in any process on the store, finds it live.
  mounts_->Hello(num);
  RETURN_IF_ERROR(txn->Commit());
  // The held Polls of the earlier holding see the new one and end.
  if (retaken) feed_->Kick();
  return proto::Encode(proto::HelloResp{num, c.driveName, c.identity, key});
}

Result<bool> Service::ProvesNumber(Txn& txn, uint32_t num, const httplib::Request& req) {
  const std::string given = req.get_header_value(proto::kHeaderClientKey);
  if (given.empty()) return false;
  ASSIGN_OR_RETURN(std::string hash, txn.GetClientKey(num));
  if (hash.empty()) return false;
  return SameSecret(Sha256(given), hash);
}

Result<std::string> Service::Bye(const Caller& c, const std::string& body) {
  proto::Empty req;
  if (!body.empty()) RETURN_IF_ERROR(DecodeReq("Bye", body, &req));
  if (c.client) mounts_->Bye(c.client);
  return proto::Encode(proto::Empty{});
}

Result<std::string> Service::Alloc(const Caller& c, const std::string& body) {
  proto::Empty req;
  if (!body.empty()) RETURN_IF_ERROR(DecodeReq("Alloc", body, &req));
  ASSIGN_OR_RETURN(auto txn, meta_->WriteDrive(c.drive));
  ASSIGN_OR_RETURN(auto d, txn->GetDrive(c.drive));
  if (!d) return Status::Error("the drive is gone", 404);
  proto::AllocResp resp{d->nextIno, kAllocRange};
  d->nextIno += kAllocRange;
  RETURN_IF_ERROR(txn->PutDriveCounters(*d));
  RETURN_IF_ERROR(txn->Commit());
  return proto::Encode(resp);
}

Result<std::string> Service::Watch(const Caller& c, const std::string& body) {
  proto::WatchReq req;
  RETURN_IF_ERROR(DecodeReq("Watch", body, &req));
  if (req.Dirs.size() > kMaxWatchDirs)
    return Status::Error("Watch: more than " + std::to_string(kMaxWatchDirs) + " directories", 400);
  ASSIGN_OR_RETURN(auto txn, meta_->Read());
  proto::WatchResp resp;
  for (const auto& w : req.Dirs) {
    proto::DirSnap snap;
    snap.Dir = w.Dir;
    ASSIGN_OR_RETURN(auto item, txn->GetItem(c.drive, w.Dir));
    if (!item || (item->attr.Mode & S_IFMT) != S_IFDIR) {
      snap.Gone = true;
    } else if (w.Have != 0 && w.Have == item->changed) {
      snap.Unchanged = true;
      snap.Changed = item->changed;
    } else {
      snap.Changed = item->changed;
      snap.Attr = item->attr;
      snap.Ver = item->ver;
      ASSIGN_OR_RETURN(auto entries, txn->List(c.drive, w.Dir));
      snap.Entries.reserve(entries.size());
      for (auto& e : entries) {
        snap.Entries.push_back(proto::Entry{std::move(e.name), e.item.ino, e.item.attr, e.item.ver,
                                            std::move(e.item.target), std::move(e.blocks)});
      }
    }
    resp.Dirs.push_back(std::move(snap));
  }
  return proto::Encode(resp);
}

Result<std::string> Service::Poll(const Caller& c, const std::string& body) {
  proto::PollReq req;
  RETURN_IF_ERROR(DecodeReq("Poll", body, &req));
  auto deadline = std::chrono::steady_clock::now() + opts_.pollHold;
  const uint64_t holding = c.client ? mounts_->Holding(c.client) : 0;
  for (;;) {
    proto::PollResp resp;
    {
      ASSIGN_OR_RETURN(auto txn, meta_->Read());
      ASSIGN_OR_RETURN(auto d, txn->GetDrive(c.drive));
      if (!d) return Status::Error("the drive is gone", 404);
      // A token revoked while its poll is held ends the hold: the mount
      // learns within a recheck, not at the end of the hold.
      if (!c.tokenHash.empty()) {
        ASSIGN_OR_RETURN(auto tok, txn->FindToken(c.tokenHash));
        if (!tok) return Status::Error("the access token is not valid", 401);
      }
      resp.Pos = proto::Pos{d->epoch, d->seq, NowNs()};
      resp.Usage = UsageOf(*d);
      resp.Usage.Free = FreeToGive();
      // A position of another epoch, of the future or from before the kept
      // log cannot say what changed: every directory counts as changed.
      if (req.Pos.Epoch != d->epoch || req.Pos.Seq > d->seq || req.Pos.Seq < d->logFloor) {
        resp.Resync = true;
        return proto::Encode(resp);
      }
      if (req.Pos.Seq < d->seq) {
        ASSIGN_OR_RETURN(resp.Changed, txn->ChangedSince(c.drive, req.Pos.Seq, kMaxChanged + 1));
        if (resp.Changed.size() > kMaxChanged) {
          resp.Changed.clear();
          resp.Resync = true;
        }
        return proto::Encode(resp);
      }
    }
    // Nothing changed since the mount's position: hold the call until a
    // commit lands or the hold ends (then answer with no change).
    if (std::chrono::steady_clock::now() >= deadline) return proto::Encode(resp);
    HeldPoll held(heldPolls_, maxHeldPolls_);
    if (!held) {
      // Every thread that may hold a poll does: holding this one too could
      // leave no thread for the commit that would end the holds.
      return proto::Encode(resp);
    }
    // Commits of this process wake the poll at once. Another process on the
    // same data directory (an import) wakes nobody, so the drive is read
    // again every pollRecheck.
    auto wake = std::min(deadline, std::chrono::steady_clock::now() + opts_.pollRecheck);
    feed_->Wait(c.drive, req.Pos.Seq, wake);
    if (feed_->Stopped()) return proto::Encode(resp);
    // Another mount proved it holds this number now: this one is gone.
    if (c.client && mounts_->Holding(c.client) != holding) return proto::Encode(resp);
  }
}

Result<std::string> Service::Blocks(const Caller& c, const std::string& body) {
  proto::BlocksReq req;
  RETURN_IF_ERROR(DecodeReq("Blocks", body, &req));
  ASSIGN_OR_RETURN(auto txn, meta_->Read());
  ASSIGN_OR_RETURN(auto item, txn->GetItem(c.drive, req.Ino));
  if (!item) return Status::Error("Blocks: inode " + std::to_string(req.Ino) + " does not exist", 404);
  proto::BlocksResp resp;
  resp.Ver = item->ver;
  if ((item->attr.Mode & S_IFMT) == S_IFREG) {
    ASSIGN_OR_RETURN(resp.Blocks, txn->GetBlocks(c.drive, req.Ino));
  }
  return proto::Encode(resp);
}

Result<std::string> Service::Sign(const Caller& c, const std::string& body,
                                  const httplib::Request& req) {
  proto::SignReq sreq;
  RETURN_IF_ERROR(DecodeReq("Sign", body, &sreq));
  if (sreq.Put.size() + sreq.Get.size() > kMaxSignKeys)
    return Status::Error("Sign: more than " + std::to_string(kMaxSignKeys) + " keys", 400);
  for (const auto* list : {&sreq.Put, &sreq.Get}) {
    for (const auto& k : *list) {
      if (!proto::ValidKey(k)) return Status::Error("Sign: not an object key: " + k.substr(0, 300), 400);
    }
  }
  proto::SignResp resp;
  if (!opts_.sign || (faults_ && faults_->signWithProxy()) || !objects_->DirectPutsKeepObjects()) {
    resp.Proxy = true;
    return proto::Encode(resp);
  }
  const int64_t now = NowNs() / 1000000000;
  const int64_t expires = now + opts_.signFor.count();
  // A store that signs URLs of its own is reached by the mounts directly;
  // the service signs for them with the store's credentials, which stay
  // here. An empty URL: the store offers none, and the service signs its own.
  bool own = false;
  auto presign = [&](const std::vector<std::string>& keys, const char* method,
                     std::vector<std::string>* out) -> Status {
    for (const auto& k : keys) {
      ASSIGN_OR_RETURN(std::string url, objects_->Presign(method, c.drive, k, now, opts_.signFor.count()));
      if (url.empty()) {
        own = true;
        return {};
      }
      out->push_back(std::move(url));
    }
    return {};
  };
  RETURN_IF_ERROR(presign(sreq.Put, "PUT", &resp.Put));
  if (!own) RETURN_IF_ERROR(presign(sreq.Get, "GET", &resp.Get));
  if (!own) {
    resp.Expires = expires;
    return proto::Encode(resp);
  }
  resp.Put.clear();
  resp.Get.clear();
  std::string base = opts_.publicUrl;
  if (base.empty()) {
    std::string host = req.get_header_value("Host");
    base = (url_.rfind("https://", 0) == 0 ? "https://" : "http://") + (host.empty() ? url_.substr(url_.find("//") + 2) : host);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const auto& k : sreq.Put) resp.Put.push_back(SignUrl(base, "PUT", c.drive, k, expires));
  for (const auto& k : sreq.Get) resp.Get.push_back(SignUrl(base, "GET", c.drive, k, expires));
  resp.Expires = expires;
  return proto::Encode(resp);
}

Result<std::string> Service::Commit(const Caller& c, const std::string& body) {
  proto::CommitReq req;
  RETURN_IF_ERROR(DecodeReq("Commit", body, &req));
  if (c.client == 0) return Status::Error("unknown client: the call carries no mount number", 401);
  ASSIGN_OR_RETURN(auto txn, meta_->WriteDrive(c.drive));
  auto out = ApplyCommit(*txn, *objects_, c.drive, c.client, req, Now());
  if (!out.ok()) return out.status();
  if (!out->rollback) {
    // Durable before the reply: the write transaction's commit syncs the log.
    RETURN_IF_ERROR(txn->Commit());
    if (out->seq) feed_->Publish(c.drive, out->seq);
  }
  // The disk's free space is no part of the drive's record (nor of a batch's
  // stored reply, which a repeated batch gets with the current usage): it is
  // read for each reply.
  out->resp.Usage.Free = FreeToGive();
  return proto::Encode(out->resp);
}

}  // namespace vantrel::service
