// The ranged-fetch cache `pieces`: blocks fetched by range (small blocks
// packed into segments), held in memory up to 32 MiB and pushed out least
// recently used first, plus what the read path needs to decide whether a
// block may be fetched by range at all (`asked`) and the ranged fetches in
// progress (`flying`).
//
// The record holds no lock of its own: every member is used under `mu`,
// which the fetch machinery takes (with the fetch table's lock inside it).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "volume/client/fetch_clock.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client {

inline constexpr int64_t kPieceMax = int64_t{1} << 20;      // largest block fetched by range
inline constexpr int64_t kPiecesBound = int64_t{32} << 20;  // bytes of pieces held
inline constexpr size_t kAskedBound = 8192;

struct pieceKey {
  std::string key;
  int64_t off = 0;
  bool operator<(const pieceKey& o) const { return key != o.key ? key < o.key : off < o.off; }
};

struct piece {
  pieceKey at;
  std::shared_ptr<const std::string> data;
};

// A ranged fetch in progress. data and err are written once, before done is
// set; waiters read them only after done.
struct pieceFlight {
  Signal done;
  std::shared_ptr<const std::string> data;
  Status err;
};

struct pieces {
  std::mutex mu;  // guards everything below; fmu is taken inside it, nothing else
  std::map<pieceKey, std::list<piece>::iterator> have GUARDED_BY(mu);
  std::list<piece> used GUARDED_BY(mu);  // most recently used first
  int64_t size GUARDED_BY(mu) = 0;
  std::unordered_map<std::string, int64_t> asked GUARDED_BY(mu);
  std::map<pieceKey, std::shared_ptr<pieceFlight>> flying GUARDED_BY(mu);

  // Holds the bytes unless (key, off) is held already or they are longer than
  // the bound; then pushes out the least recently used pieces past the bound.
  void put(const std::string& key, int64_t off, std::shared_ptr<const std::string> bytes)
      REQUIRES(mu);
  // The held piece, moved to the front, or null.
  std::shared_ptr<const std::string> find(const std::string& key, int64_t off) REQUIRES(mu);
};

}  // namespace vantrel::client
