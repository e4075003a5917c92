#include "volume/http/stall.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vantrel::http {
namespace {

constexpr int64_t kSec = 1'000'000'000;

// Drives a guard with one progress call per second, as the HTTP client makes
// them, and answers the second at which it gave up (0: never, within `until`).
int64_t GivesUpAt(StallGuard& g, int64_t until, const std::function<int64_t(int64_t)>& moved) {
  for (int64_t t = 1; t <= until; ++t)
    if (!g.look(5, moved(t), t * kSec)) return t;
  return 0;
}

TEST(StallGuard, DownloadThatStopsIsGivenUp) {
  TcpCounters still{100, 100};
  StallGuard g(0, kObjStall, [&](int) { return std::optional<TcpCounters>(still); });
  // Bytes flow for 10 s, then nothing moves on the request or the connection.
  int64_t at = GivesUpAt(g, 100, [](int64_t t) { return std::min<int64_t>(t, 10) * 1000; });
  EXPECT_EQ(at, 41);  // more than 30 s after the last byte at 10 s
  EXPECT_TRUE(g.stalled());
  EXPECT_FALSE(g.look(5, 999999, 42 * kSec));  // given up for good
}

TEST(StallGuard, UploadInTheSendBufferLivesWhileThePeerAcknowledges) {
  uint64_t acked = 0;
  StallGuard g(0, kObjStall, [&](int) {
    return std::optional<TcpCounters>(TcpCounters{acked += 10, 0});
  });
  // The request handed all its bytes to the socket at once; only the
  // connection's counters show progress.
  EXPECT_EQ(GivesUpAt(g, 300, [](int64_t) { return 1 << 20; }), 0);
  EXPECT_FALSE(g.stalled());
}

TEST(StallGuard, ConnectionThatCannotBeReadIsNeverGivenUp) {
  StallGuard g(0, kObjStall, [](int) { return std::optional<TcpCounters>(); });
  EXPECT_EQ(GivesUpAt(g, 300, [](int64_t) { return 0; }), 0);
}

TEST(StallGuard, NewConnectionIsOnlyRemembered) {
  int calls = 0;
  StallGuard g(0, kObjStall, [&](int) {
    return std::optional<TcpCounters>(TcpCounters{uint64_t(++calls), 0});
  });
  // Every look sees another socket with other counters: that is no progress.
  int64_t at = 0;
  for (int64_t t = 1; t <= 100 && !at; ++t)
    if (!g.look(static_cast<int>(t), 0, t * kSec)) at = t;
  EXPECT_EQ(at, 31);
}

// The counters come from the kernel for a real loopback connection.
TEST(Delivered, ReadsTheConnectionsCounters) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int s = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(s, 0);
  std::string msg(1000, 'x');
  ASSERT_EQ(::send(c, msg.data(), msg.size(), 0), 1000);
  char buf[1000];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = ::recv(s, buf + got, sizeof buf - got, 0);
    ASSERT_GT(r, 0);
    got += static_cast<size_t>(r);
  }
#if defined(__linux__)
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<TcpCounters> sender;
  do {
    sender = Delivered(c);
    ASSERT_TRUE(sender.has_value());
  } while (sender->sent < 1000 && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::yield(), true));
  EXPECT_GE(sender->sent, 1000u);  // the handshake counts too
  auto receiver = Delivered(s);
  ASSERT_TRUE(receiver.has_value());
  EXPECT_GE(receiver->received, 1000u);
#endif
  EXPECT_FALSE(Delivered(-1).has_value());
  ::close(s);
  ::close(c);
  ::close(ls);
}

}  // namespace
}  // namespace vantrel::http
