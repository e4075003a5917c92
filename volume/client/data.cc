#include "volume/client/data.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "volume/objstore/store.h"
#include "volume/proto/keys.h"
#include "volume/util/task.h"

namespace vantrel::client {

Result<BlockEntry> BrefOf(const proto::Block& b) {
  // No object is larger than kMaxObjectBytes, so an offset past it can only
  // be wrong, and bounding it keeps Off + Len from overflowing.
  if (b.Len < 0 || b.Len > kBlockSize || b.Off < 0 || b.Off > objstore::kMaxObjectBytes)
    return Status::Error(fmt::format("the service's block {} is out of range ({} bytes at {})",
                                     b.Idx, b.Len, b.Off));
  std::optional<proto::ParsedKey> key = proto::ParseKey(b.Key);
  if (!key)
    return Status::Error(
        fmt::format("the service's block {} names {:?}, which is no object key", b.Idx, b.Key));
  // In range, so it has the small form.
  static_assert(objstore::kMaxObjectBytes <= UINT32_MAX && kBlockSize <= (1 << 24));
  return *BlockEntry::Stored(b.Idx, *key, b.Off, b.Len);
}

Result<BlockMap> InstallBlocks(const std::vector<proto::Block>& list) {
  std::vector<BlockEntry> entries;
  entries.reserve(list.size());
  for (const auto& b : list) {
    ASSIGN_OR_RETURN(BlockEntry e, BrefOf(b));
    entries.push_back(std::move(e));
  }
  return BlockMap::Of(std::move(entries));
}

Status loadBlocks(BlockHost& host, node& n) {
  for (;;) {
    bool loaded = false;
    uint64_t gen = 0;
    host.readMu([&] {
      loaded = n.loaded;
      gen = n.gen;
    });
    if (loaded) return Status();
    ASSIGN_OR_RETURN(proto::BlocksResp resp, host.callBlocks(n.ino));
    ASSIGN_OR_RETURN(BlockMap m, InstallBlocks(resp.Blocks));
    host.underMu([&] {
      if (n.gen == gen && !n.loaded) {
        if (n.w) n.w->base.reset();
        n.blocks = std::move(m);
        n.loaded = true;
      }
    });
    // Loaded now, by this reply or by the path that overtook it; or replaced
    // and dropped again meanwhile, and then asked for once more.
  }
}

Status relocate(BlockHost& host, node& n, std::stop_token stop) {
  std::chrono::nanoseconds pause = std::chrono::milliseconds(50);
  for (;;) {
    uint64_t flushed = 0;
    host.underMu([&] { flushed = host.flushed(); });
    ASSIGN_OR_RETURN(proto::BlocksResp resp, host.callBlocks(n.ino));
    ASSIGN_OR_RETURN(BlockMap fresh, InstallBlocks(resp.Blocks));
    bool applied = false;
    host.underMu([&] {
      if (host.localChanges(n)) {
        // Only entries that came from the service move; local data stays.
        for (const BlockEntry& r : fresh) {
          const BlockEntry* cur = n.blocks.find(r.idx());
          if (cur && cur->settled()) n.blocks.set(r);
        }
        applied = true;
      } else if (n.seq <= flushed) {
        n.blocks = std::move(fresh);
        applied = true;
      }
    });
    if (applied) return Status();
    // The service may not have applied this mount's last change yet.
    if (!SleepFor(stop, pause)) return Status::Error("the mount is closing");
    pause = std::min<std::chrono::nanoseconds>(pause * 2, std::chrono::seconds(2));
  }
}

std::optional<bref> stored(BlockHost& host, node& n, uint32_t idx) {
  std::optional<bref> out;
  host.readMu([&] {
    if (const BlockEntry* e = n.blocks.find(idx)) out = e->value();
  });
  return out;
}

}  // namespace vantrel::client
