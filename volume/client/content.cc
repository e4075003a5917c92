// The content section of the mount object: opening, reading and releasing
// files, and the read path's store, cache and fetcher.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "volume/client/fs.h"
#include "volume/client/remote.h"
#include "volume/http/stall.h"
#include "volume/objstore/http.h"
#include "volume/util/clock.h"

namespace vantrel::client {

void FSReadHost::underMu(const std::function<void()>& fn) {
  std::unique_lock<SpreadLock> lk(fs_->mu);
  fn();
}

void FSReadHost::readMu(const std::function<void()>& fn) {
  std::shared_lock<SpreadLock> lk(fs_->mu);
  fn();
}

Result<proto::BlocksResp> FSReadHost::callBlocks(uint64_t ino) {
  proto::BlocksReq req;
  req.Ino = ino;
  proto::BlocksResp resp;
  RETURN_IF_ERROR(fs_->rpc("Blocks", req, &resp));
  return resp;
}

uint64_t FSReadHost::flushed() { return fs_->flushed; }

bool FSReadHost::localChanges(const node& n) {
  return n.pend > 0 || fs_->table.dirty.count(&n) > 0;
}

int FSReadHost::gate(node& n) {
  uint64_t ino = n.ino;
  {
    // Reads of a file whose parent listing is fresh change nothing but the
    // node's use time: a shared hold lets readers of the mount run together.
    std::shared_lock<SpreadLock> lk(fs_->mu);
    node* cur = fs_->table.find(ino);
    if (cur && fs_->table.govShared(*cur)) return kOK;
  }
  return fs_->doStep([&] {
    node* cur = fs_->table.find(ino);
    if (!cur) return fs_->table.lost(ino);
    return fs_->table.gov(*cur);
  });
}

int FSReadHost::recheck(node& n, bool* refresh, int64_t* size) {
  {
    std::shared_lock<SpreadLock> lk(fs_->mu);
    if (fs_->table.govShared(n)) {
      *size = static_cast<int64_t>(n.attr.Size);
      return kOK;
    }
  }
  std::unique_lock<SpreadLock> lk(fs_->mu);
  Step st = fs_->table.gov(n);
  if (st.asks()) {
    *refresh = true;
    return 0;
  }
  *size = static_cast<int64_t>(n.attr.Size);
  return st.err;
}

Fetcher& FSReadHost::fetcher() { return fs_->fetcher(); }

int64_t FSReadHost::readAheadLimit() { return fs_->raLimit; }

std::stop_token FSReadHost::stopping() { return fs_->tasks.token(); }

std::unique_ptr<objstore::Store> FS::makeRemote() {
  http::Options ho;
  ho.timeout = std::chrono::seconds(300);
  ho.caFile = conf.CAFile;
  // Downloads and uploads at once, and 16 more, may keep a connection each.
  ho.maxIdle = std::max(conf.Downloads, 1) + std::max(conf.Uploads, 1) + 16;
  objClient = std::make_unique<http::Client>(ho);

  objstore::HTTP::Options po;
  po.Base = ServerOf(conf.Server, 0) + "/o";
  po.BaseFunc = [this] { return server() + "/o"; };  // follows the service calls' address
  po.Token = conf.Token;
  po.TokenFunc = [this] { return token(); };  // rereads the token file
  po.Gate = conf.Gate;
  po.Delay = conf.ObjDelay;
  po.Client = objClient.get();
  po.Stop = tasks.token();
  po.Drive = [this] { return volumeID; };
  po.Stall = http::kObjStall;

  remote::Options ro;
  ro.proxy = std::make_unique<objstore::HTTP>(po);
  ro.sign = [this](const proto::SignReq& req) -> Result<proto::SignResp> {
    proto::SignResp resp;
    RETURN_IF_ERROR(rpc1("Sign", req, &resp));
    return resp;
  };
  ro.exchange = HTTPExchange(objClient.get(), conf.Gate, conf.ObjDelay, http::kObjStall,
                             tasks.token());
  ro.stream = HTTPStreamExchange(objClient.get(), conf.Gate, conf.ObjDelay, http::kObjStall,
                                 tasks.token());
  ro.now = [] { return NowNs(); };
  ro.refused = [this] { return !refusal().empty(); };
  return std::make_unique<remote>(std::move(ro));
}

void FS::startContent(std::shared_ptr<objstore::Store> obj, Cache* c, int downloads,
                      int readAhead) {
  std::call_once(contentOnce, [&] {
    objStore = obj ? std::move(obj) : std::shared_ptr<objstore::Store>(makeRemote());
    objCache = c;
    raLimit = c ? LimitReadAhead(readAhead == 0 ? kDefaultReadAhead : readAhead, c->max()) : -1;
    fetch = std::make_unique<Fetcher>(objStore.get(), c, &fetchClock,
                                      downloads < 1 ? kDownloads : downloads, &tasks);
    // A fetch rides out a store that fails for a while as long as a reader
    // may wait for it.
    if (conf.Timeout.count() > 0) fetch->retryTransient(conf.Timeout.count());
    contentOn.store(true, std::memory_order_release);
  });
}

Fetcher& FS::fetcher() {
  startContent(nullptr, nullptr, 0, 0);  // nothing when it has run
  return *fetch;
}

int FS::Open(uint64_t ino, uint32_t flags, OpenReply* out) {
  // Its waits (the listing, an O_TRUNC's block map) are bound as a write's.
  InRequest scope(*this);
  NodeRef file;
  int e = doStep([&] {
    NodeRef n = table.ref(ino);
    if (!n) return table.lost(ino);
    Step st = table.gov(*n);
    if (st.asks() || st.err) return st;
    ++n->opens;
    if (n->typ == kTypeFile) file = n;
    return st;
  });
  if (e) return e;
  out->flags = file && !conf.DropPages ? kOpenKeepCache : 0;
  // O_TRUNC empties a regular file.
  if (file && (flags & kOpenTrunc)) {
    if (int t = truncate(file, 0)) {
      Release(ino);
      return t;
    }
  } else if (file && contentOn.load(std::memory_order_acquire)) {
    // Before the read path has started, an embedder may still start it
    // with a store of its own: opening makes none.
    signAhead(readHost, *file);
  }
  return kOK;
}

int FS::Release(uint64_t ino) {
  std::vector<std::string> unwanted;
  {
    std::unique_lock<SpreadLock> lk(mu);
    node* n = table.find(ino);
    if (!n || n->opens <= 0) return kOK;
    if (--n->opens == 0) {
      n->broken = false;
      // Staged copies of abandoned uploads were kept for this open file.
      if (n->w) unwanted.swap(n->w->unnamed);
      table.tidy(*n);
      // A file removed while open leaves the table (and write-back) now.
      if (n->gone) table.drop(*n);
    }
  }
  if (staged) {
    for (const std::string& key : unwanted) staged->unstage(key, false);
  }
  return kOK;
}

int FS::Read(uint64_t ino, uint64_t offset, size_t size, std::string* out) {
  return ReadSpan(ino, offset, size, nullptr, out);
}

int FS::ReadSpan(uint64_t ino, uint64_t offset, size_t size, FileSpan* span, std::string* out) {
  if (span) span->fd = -1;
  return readPinned(ino, [&](node& n) { return readFile(readHost, n, offset, size, out, span); });
}

int FS::ReadInto(uint64_t ino, uint64_t offset, size_t size, char* buf, size_t* count) {
  *count = 0;
  return readPinned(ino,
                    [&](node& n) { return readFileInto(readHost, n, offset, size, buf, count); });
}

int FS::readPinned(uint64_t ino, const std::function<int(node&)>& read) {
  // Every wait of the read (its listing, block map and objects) is bound
  // from here, or from the front end's start of the request.
  InRequest scope(*this);
  NodeRef n;
  {
    // Shared: readers of the mount pin their files without excluding each
    // other.
    std::shared_lock<SpreadLock> lk(mu);
    n = table.ref(ino);
    if (n) ++n->pins;
  }
  if (!n) {
    // Not in the table: the gate brings it back or answers ESTALE.
    int e = doStep([&] { return table.find(ino) ? Step{} : table.lost(ino); });
    if (e) return e;
    std::shared_lock<SpreadLock> lk(mu);
    n = table.ref(ino);
    if (!n) return kESTALE;
    ++n->pins;
  }
  if (n->typ != kTypeFile) {
    --n->pins;
    return n->isDir() ? kEISDIR : kEINVAL;
  }
  int e = read(*n);
  --n->pins;  // an atomic: no hold of mu is needed to let go
  return e;
}

}  // namespace vantrel::client
