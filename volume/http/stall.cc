/*
 * Gives up an HTTP exchange once no byte has moved for a set time. DoGuarded hooks a StallGuard
 * into the request's progress calls; the guard watches the exchange's byte count and, less often,
 * the kernel's TCP counters from Delivered, which can show movement that the count does not.
 */
#include "volume/http/stall.h"

#include <netinet/in.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/tcp.h>
#elif defined(__APPLE__)
#include <netinet/tcp.h>
#endif

#include <chrono>

#include "volume/util/clock.h"
#include "volume/util/log.h"

namespace vantrel::http {

const ErrorKind ErrStalled{"no byte moved: the request is given up"};

std::optional<TcpCounters> Delivered(int fd) {
  if (fd < 0) return std::nullopt;
#if defined(__linux__)
  struct tcp_info ti {};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::nullopt;
  // Kernels older than 4.1 fill a shorter record without these counters.
  if (len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
    return std::nullopt;
  return TcpCounters{ti.tcpi_bytes_acked, ti.tcpi_bytes_received};
#elif defined(__APPLE__) && defined(TCP_CONNECTION_INFO)
  struct tcp_connection_info ti {};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &ti, &len) != 0) return std::nullopt;
  return TcpCounters{ti.tcpi_snd_sbbytes, ti.tcpi_rxbytes};
#else
  return std::nullopt;
#endif
}

StallGuard::StallGuard(int64_t now, int64_t stall, Counters counters)
    : stall_(stall), counters_(std::move(counters)), last_(now), lookedAt_(now) {}

bool StallGuard::look(int fd, int64_t moved, int64_t now) {
  if (stalled_) return false;
  if (moved != moved_) {
    moved_ = moved;
    last_ = now;
  }
  // The counters cost a system call, so they are read at most ten times per stall period: every 3
  // s for a stall of 30 s.
  if (now - lookedAt_ >= stall_ / 10) {
    lookedAt_ = now;
    if (fd >= 0) {
      std::optional<TcpCounters> c = counters_(fd);
      if (!c) {
        last_ = now;  // a connection that cannot be read is never given up
      } else if (fd != fd_) {
        // Another connection's counters are no measure of progress, so the first reading is only a
        // baseline and does not renew last_.
        fd_ = fd;
        seen_ = *c;
      } else if (!(*c == seen_)) {
        seen_ = *c;
        last_ = now;
      }
    }
  }
  if (now - last_ > stall_) {
    stalled_ = true;
    return false;
  }
  return true;
}

Result<Reply> DoGuarded(Client& hc, Request req, int64_t stall) {
  if (stall <= 0) return hc.Do(req);
  StallGuard guard(MonoNs(), stall);
  // Replaces any hook the caller had set. The guard outlives the blocking Do call, so capturing it
  // by reference holds.
  req.onProgress = [&guard](const Progress& p) {
    return guard.look(p.fd, p.downloaded + p.uploaded, MonoNs());
  };
  Result<Reply> r = hc.Do(req);
  // Checked before r is returned: the hook's refusal comes back as ErrCanceled, and this turns it
  // into ErrStalled, while a caller's own stop stays ErrCanceled.
  if (guard.stalled())
    return Status::Of(ErrStalled, "no byte moved for " +
                                      FormatDuration(std::chrono::nanoseconds(stall)) +
                                      ": the request is given up");
  return r;
}

}  // namespace vantrel::http
