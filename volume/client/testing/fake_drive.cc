/*
 * Answers a mount's protocol calls from in-memory maps and lets tests change those maps as if
 * other mounts had. A change goes through touch, which stamps the directory for Watch, logs it for
 * Poll and wakes held Polls. handle counts a call, offers it to the script and only then answers
 * from the model. The shared state sits under mu_, which is released while the script runs and
 * while a Poll waits, so tests can make changes during either.
 */
#include "volume/client/testing/fake_drive.h"

#include "volume/proto/codec.h"

namespace vantrel::client::testing {

FakeDrive::FakeDrive() {
  dir root;
  root.attr.Mode = 0040755;
  root.attr.Nlink = 2;
  dirs_[1] = root;
}

// Stamps come from one counter for the whole drive, so no two changes share a value; the first
// gives 2, as stamp_ starts at 1. A directory changed twice is in the log twice.
void FakeDrive::touch(uint64_t d) {
  auto& x = dirs_[d];
  x.changed = ++stamp_;
  x.ver += 1;
  log_.push_back(d);
  changed_.notify_all();
}

uint64_t FakeDrive::add(uint64_t parent, const std::string& name, uint32_t mode, uint64_t size) {
  proto::Entry e;
  e.Name = name;
  e.Ino = nextIno_++;
  e.Ver = 1;
  e.Attr.Mode = mode;
  e.Attr.Nlink = (mode & 0170000) == 0040000 ? 2 : 1;
  e.Attr.Size = size;
  dirs_.at(parent).entries[name] = e;
  touch(parent);
  return e.Ino;
}

uint64_t FakeDrive::mkdir(uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t ino = add(parent, name, 0040755, 0);
  // The new directory needs its own record, or Watch would report it Gone; add made only the
  // parent's entry.
  dirs_[ino].attr.Mode = 0040755;
  dirs_[ino].attr.Nlink = 2;
  return ino;
}

uint64_t FakeDrive::create(uint64_t parent, const std::string& name, uint64_t size) {
  std::lock_guard<std::mutex> lk(mu_);
  return add(parent, name, 0100644, size);
}

void FakeDrive::remove(uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& p = dirs_.at(parent);
  auto it = p.entries.find(name);
  // A missing name changes nothing, so there is no stamp and no log entry.
  if (it == p.entries.end()) return;
  // The inode is read through the iterator, so this must come before the entry is erased. A file
  // has no record here, and the erase then does nothing.
  dirs_.erase(it->second.Ino);
  p.entries.erase(it);
  touch(parent);
}

void FakeDrive::write(uint64_t parent, const std::string& name, std::vector<proto::Block> blocks,
                      uint64_t size) {
  std::lock_guard<std::mutex> lk(mu_);
  proto::Entry& e = dirs_.at(parent).entries.at(name);
  e.Blocks = std::move(blocks);
  e.Attr.Size = size;
  e.Ver += 1;
  touch(parent);
}

void FakeDrive::resync() {
  std::lock_guard<std::mutex> lk(mu_);
  // Stays set until a Poll that carries a position takes it; a mount's first Poll leaves it alone.
  resync_ = true;
  changed_.notify_all();
}

void FakeDrive::setUsage(proto::Usage u) {
  std::lock_guard<std::mutex> lk(mu_);
  usage_ = u;
}

void FakeDrive::setScript(Script s) {
  std::lock_guard<std::mutex> lk(mu_);
  script_ = std::move(s);
}

int FakeDrive::calls(const std::string& method) {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_[method];
}

int64_t FakeDrive::watchedDirs() {
  std::lock_guard<std::mutex> lk(mu_);
  return watched_;
}

bool FakeDrive::awaitCalls(const std::string& method, int n) {
  std::unique_lock<std::mutex> lk(mu_);
  // handle counts a call before answering it, so this can return while the nth call is still in
  // progress.
  return activity_.wait_for(lk, std::chrono::seconds(60), [&] { return calls_[method] >= n; });
}

bool FakeDrive::awaitPollsWaiting(int n) {
  std::unique_lock<std::mutex> lk(mu_);
  return activity_.wait_for(lk, std::chrono::seconds(60), [&] { return waiting_ == n; });
}

int FakeDrive::pollsWaiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return waiting_;
}

// Have is compared with the directory's latest stamp. With changed at 5, Have 5 gets Unchanged and
// no entries, while Have 3 or 0 gets the full listing. Directories that are Gone or Unchanged
// count in watched_ too.
std::string FakeDrive::watch(const std::string& body) {
  proto::WatchReq req;
  proto::WatchResp resp;
  (void)proto::Decode(body, &req);
  for (const proto::WatchDir& w : req.Dirs) {
    watched_ += 1;
    proto::DirSnap s;
    s.Dir = w.Dir;
    auto it = dirs_.find(w.Dir);
    if (it == dirs_.end()) {
      s.Gone = true;
    } else if (w.Have != 0 && w.Have == it->second.changed) {
      s.Unchanged = true;
      s.Changed = w.Have;
    } else {
      s.Changed = it->second.changed;
      s.Attr = it->second.attr;
      s.Ver = it->second.ver;
      for (const auto& [name, e] : it->second.entries) s.Entries.push_back(e);
    }
    resp.Dirs.push_back(std::move(s));
  }
  return proto::Encode(resp);
}

Result<std::string> FakeDrive::handle(const std::string& method, const std::string& body,
                                      std::stop_token st) {
  Script script;
  {
    std::lock_guard<std::mutex> lk(mu_);
    calls_[method] += 1;
    // Copied so that it can run without mu_: a script may then call this drive's own methods
    // without deadlock.
    script = script_;
    activity_.notify_all();
  }
  if (script) {
    if (auto r = script(method, body)) return *r;
  }
  std::unique_lock<std::mutex> lk(mu_);
  if (method == proto::kWatch) return watch(body);
  if (method == proto::kHello) {
    // Every mount gets the next number; the drive is "fake", identity 1.
    proto::HelloResp r{++mounts_, "fake", 1, ""};
    return proto::Encode(r);
  }
  if (method == proto::kBye) return std::string();
  if (method == proto::kBlocks) {
    proto::BlocksReq req;
    (void)proto::Decode(body, &req);
    for (const auto& [ino, d] : dirs_) {
      for (const auto& [name, e] : d.entries) {
        if (e.Ino != req.Ino) continue;
        proto::BlocksResp r;
        r.Ver = e.Ver;
        r.Blocks = e.Blocks;
        return proto::Encode(r);
      }
    }
  }
  if (method == proto::kAlloc) {
    // Ranges do not overlap: the first starts at 1000000, the next at 1000100.
    proto::AllocResp r{nextAlloc_, 100};
    nextAlloc_ += 100;
    return proto::Encode(r);
  }
  if (method == proto::kPoll) {
    proto::PollReq req;
    (void)proto::Decode(body, &req);
    // Like the reference service, a position of no epoch (a mount's first
    // Poll) is answered at once: a resync and the end of the log.
    const bool fresh = req.Pos.Epoch.empty();
    uint64_t from = fresh ? log_.size() : req.Pos.Seq;
    proto::PollResp resp;
    if (!fresh) {
      waiting_ += 1;
      activity_.notify_all();
      // The wait releases mu_, or no change could be made while a Poll is held. After 20 seconds
      // without one the reply goes out with no changes.
      changed_.wait_for(lk, st, std::chrono::seconds(20),
                        [&] { return resync_ || log_.size() > from; });
      waiting_ -= 1;
      activity_.notify_all();
      resp.Resync = resync_;
      // One Poll takes the flag; another held Poll that wakes later finds it cleared and waits on
      // unless the log grew.
      resync_ = false;
    } else {
      resp.Resync = true;
    }
    // With from 3 and five log entries, indexes 3 and 4 are sent and Seq becomes 5, where the next
    // Poll starts. A position past the end sends nothing.
    for (uint64_t i = std::min<uint64_t>(from, log_.size()); i < log_.size(); ++i) {
      resp.Changed.push_back(log_[i]);
    }
    resp.Pos.Epoch = "e1";
    resp.Pos.Seq = log_.size();
    resp.Usage = usage_;
    if (st.stop_requested()) return Status::Error("Poll: the request was canceled");
    return proto::Encode(resp);
  }
  return Status::Error(method + ": 404 Not Found: no such method", 404);
}

}  // namespace vantrel::client::testing
