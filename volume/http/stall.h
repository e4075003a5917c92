// The stall guard of object requests (signed URLs and the proxy alike): a request is given up when no byte has
// moved for objStall (30 s), judged both from the request's own reading and
// writing and from the operating system's counters of its TCP connection, so
// that an upload whose bytes all sit in the socket's send buffer is not given
// up while the peer keeps acknowledging them.
//
// The guard runs on the request's progress hook, which the HTTP client calls
// at least once a second on the request's own thread; it looks at the
// connection's counters every objStall / 10 and never touches the transfer
// from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "volume/http/client.h"
#include "volume/util/status.h"

namespace vantrel::http {

inline constexpr int64_t kObjStall = int64_t{30'000'000'000};

// Bytes the peer has acknowledged and bytes received on a TCP connection.
struct TcpCounters {
  uint64_t sent = 0;
  uint64_t received = 0;
  bool operator==(const TcpCounters&) const = default;
};

// The connection counters of a socket (Linux: TCP_INFO's tcpi_bytes_acked and
// tcpi_bytes_received; macOS: TCP_CONNECTION_INFO's tcpi_snd_sbbytes and
// tcpi_rxbytes), or nothing where the platform cannot tell.
std::optional<TcpCounters> Delivered(int fd);

class StallGuard {
 public:
  using Counters = std::function<std::optional<TcpCounters>(int fd)>;
  StallGuard(int64_t now, int64_t stall = kObjStall, Counters counters = Delivered);

  // One look from the progress hook: fd is the connection's socket (-1 while
  // there is none), moved the bytes the request has sent and received so far.
  // False when the request is to be given up (and stalled() is then true).
  bool look(int fd, int64_t moved, int64_t now);
  // The reply's head arrived: bytes moved.
  void touch(int64_t now) { last_ = now; }
  bool stalled() const { return stalled_; }
  int64_t stall() const { return stall_; }

 private:
  const int64_t stall_;
  const Counters counters_;
  int64_t last_;       // when a byte was last seen moving
  int64_t moved_ = 0;  // the request's own count at the last look
  int64_t lookedAt_;   // when the counters were last read
  int fd_ = -1;        // the connection seen at the last reading
  TcpCounters seen_;
  bool stalled_ = false;
};

// A request its guard gave up: "no byte moved for 30s: the request is given up".
extern const ErrorKind ErrStalled;

// One exchange of hc under a stall guard of `stall` nanoseconds (0 or less:
// none), which takes over req.onProgress. A request given up by its guard
// fails with ErrStalled, whatever the transfer loop reported.
Result<Reply> DoGuarded(Client& hc, Request req, int64_t stall);

}  // namespace vantrel::http
