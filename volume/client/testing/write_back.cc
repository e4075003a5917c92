#include "volume/client/testing/write_back.h"

#include <mutex>

namespace vantrel::client::testing {

void AckUpTo(FS& fs, uint64_t seq) {
  std::unique_lock<SpreadLock> lk(fs.mu);
  // As the sender does before it cuts a batch: folds reach the journal.
  fs.logOut();
  while (!fs.pending.empty() && fs.flushed < seq) {
    pend& p = fs.pending.front();
    fs.untally(p);
    if (p.op.Kind == kOpCreate) fs.pendCreates -= 1;
    for (const NodeRef& n : p.nodes) n->pend -= 1;
    for (const nameRef& r : p.names) {
      auto& names = r.dir->dsMake().pendNames;
      auto it = names.find(r.name);
      if (it != names.end() && --it->second <= 0) names.erase(it);
    }
    for (const pblock& b : p.blks) {
      if (b.ref) b.ref->own = false;
    }
    fs.settleBlocks(p);
    fs.pending.pop_front();
    fs.flushed += 1;
  }
  if (!fs.pending.empty()) fs.firstAt = fs.table.now();
  fs.cond.notify_all();
}

void AckReady(FS& fs) {
  uint64_t upto = 0;
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    upto = fs.flushed;
    for (const pend& p : fs.pending) {
      if (p.hold > 0) break;
      upto += 1;
    }
  }
  AckUpTo(fs, upto);
}

void FinishUploads(FS& fs, uint64_t ino) {
  NodeRef n;
  std::vector<std::pair<std::shared_ptr<upl>, std::shared_ptr<ublock>>> todo;
  // Each block's bytes as they were under mu (staging drops them meanwhile).
  std::vector<std::shared_ptr<const std::string>> bufs;
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    n = fs.table.ref(ino);
    if (!n) return;
    for (const auto& u : n->ws().up) {
      for (const auto& b : u->blks) {
        if (b->stored) continue;
        todo.emplace_back(u, b);
        bufs.push_back(b->buf);
      }
    }
  }
  // The bytes go where readers find them once the block map names the key:
  // from memory, or from the disk for a staged block.
  for (size_t i = 0; i < todo.size() && fs.objStore; ++i) {
    const std::string& key = todo[i].second->key;
    if (bufs[i]) {
      (void)fs.objStore->Put(key, *bufs[i]);
    } else if (fs.staged) {
      Result<std::string> bytes = fs.staged->stagedBlock(key);
      if (bytes.ok()) (void)fs.objStore->Put(key, *bytes);
    }
  }
  std::vector<std::string> stagedKeys;
  {
    std::unique_lock<SpreadLock> lk(fs.mu);
    for (const auto& [u, b] : todo) {
      if (b->stored) continue;
      if (b->staged) stagedKeys.push_back(b->key);
      fs.uploaded(n.get(), *u, *b);
    }
  }
  // As a stored upload does, the staged copy becomes a cached object.
  for (const std::string& key : stagedKeys) fs.staged->unstage(key, true);
}

}  // namespace vantrel::client::testing
