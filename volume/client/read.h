// Reading a file: a byte range assembled block by block from the file's
// unsent buffers, the block map's bytes in memory, the object cache and the
// store (through the Fetcher), with read-ahead of the following blocks'
// objects when the file is read in order.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "volume/client/data.h"
#include "volume/client/fetch.h"
#include "volume/client/node.h"

namespace vantrel::client {

struct raState {
  bool on = false;
  uint32_t idx = 0;
  int64_t win = 0;
};

// The window for a read of blocks first..last after the state s, and the
// state that follows, or nothing when the read leaves the state alone (it
// ends in the previous read's last block or the one before).
std::optional<std::pair<int64_t, raState>> RaWindow(const raState& s, uint32_t first, uint32_t last,
                                                    int64_t limit);

// What the read path needs from its mount, beyond the block map's needs.
class ReadHost : public BlockHost {
 public:
  // The freshness gate for the node (with mu taken and released inside):
  // 0, or the status to answer.
  virtual int gate(node& n) = 0;
  // Asks the gate again without refreshing (taking mu itself). Sets *refresh
  // when a refresh is needed first; else answers 0 (and the size) or a status.
  virtual int recheck(node& n, bool* refresh, int64_t* size) = 0;
  virtual Fetcher& fetcher() = 0;
  virtual int64_t readAheadLimit() = 0;
  // Stops a relocation that waits for the service (the mount is closing).
  virtual std::stop_token stopping() = 0;
};

// Up to size bytes of the regular file n at offset into out (resized to the
// count). 0, a status of the gate, or EIO after one log line when the block
// map or a block cannot be had; never a partial count. Takes n.dmu shared for
// the whole read, mu and ramu briefly; blocks on the service and the store.
//
// With span, a range that lies whole in one block whose bytes are in a
// verified cache file (no unsent buffer, no bytes in memory) is answered as
// that file's span instead (out stays empty); span->fd is -1 otherwise.
int readFile(ReadHost& h, node& n, uint64_t offset, size_t size, std::string* out,
             FileSpan* span = nullptr);

// The same into buf, which has room for size bytes: *count of them at
// offset, fewer only at the end of the file. Bytes of buf past *count are
// left as they were; on an error, buf may hold some of the range.
int readFileInto(ReadHost& h, node& n, uint64_t offset, size_t size, char* buf, size_t* count);

// Starts background fetches for the blocks after a read of first..last when
// the file is being read in order.
void readAhead(ReadHost& h, node& n, uint32_t first, uint32_t last);

// Has the address of the object of the file's first block signed in the
// background, when its block map is known and the listing that brought it
// did not sign it already: called as the file is opened, so that its first
// read does not wait for a Sign call. Takes mu shared.
void signAhead(ReadHost& h, node& n);

}  // namespace vantrel::client
