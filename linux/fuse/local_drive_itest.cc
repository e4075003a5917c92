// The local drive: the embedded reference service shared by the mounts of
// one user, over loopback.
#include "linux/fuse/local_drive.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "service/server.h"
#include "service/testing/client.h"

namespace vantrel::fuse {
namespace {

namespace fs = std::filesystem;
using service::testing::TestClient;

class LocalDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() /
             ("vantrel-local-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::remove_all(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The status of a Hello with the token: 200 while it is valid.
  static int HelloStatus(const std::string& url, const std::string& token) {
    TestClient c(url, token);
    auto r = c.Hello("test");
    return r.ok() ? 200 : r.status().code();
  }

  std::string root_;
};

TEST_F(LocalDriveTest, TheFirstDaemonServesAndLaterOnesJoinWithTokensOfTheirOwn) {
  auto owner = LocalDrive::Start(root_);
  ASSERT_TRUE(owner.ok()) << owner.status().message();
  EXPECT_TRUE((*owner)->owner());
  EXPECT_EQ((*owner)->url().rfind("http://127.0.0.1:", 0), 0u) << (*owner)->url();
  EXPECT_EQ(HelloStatus((*owner)->url(), (*owner)->token()), 200);

  auto user = LocalDrive::Start(root_);
  ASSERT_TRUE(user.ok()) << user.status().message();
  EXPECT_FALSE((*user)->owner());
  EXPECT_EQ((*user)->url(), (*owner)->url());
  EXPECT_NE((*user)->token(), (*owner)->token());
  EXPECT_EQ(HelloStatus((*user)->url(), (*user)->token()), 200);
  EXPECT_FALSE((*user)->Seed(root_).ok()) << "only the serving daemon can seed";

  // A finished daemon's token no longer opens the drive; the others' still does.
  (*user)->Finish();
  EXPECT_EQ(HelloStatus((*owner)->url(), (*user)->token()), 401);
  EXPECT_EQ(HelloStatus((*owner)->url(), (*owner)->token()), 200);
  const std::string url = (*owner)->url(), token = (*owner)->token();
  (*owner)->Finish();
  EXPECT_FALSE(fs::exists(root_ + "/service.json"));
  EXPECT_EQ(HelloStatus(url, token), 0) << "the service must have stopped";

  // The drive outlives its daemons: the next one serves the same data.
  auto again = LocalDrive::Start(root_);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_TRUE((*again)->owner());
  EXPECT_EQ(HelloStatus((*again)->url(), (*again)->token()), 200);
  EXPECT_EQ(HelloStatus((*again)->url(), token), 401);
}

TEST_F(LocalDriveTest, AnOwnerServesUntilItsUsersHaveEnded) {
  auto owner = LocalDrive::Start(root_);
  ASSERT_TRUE(owner.ok()) << owner.status().message();
  auto user = LocalDrive::Start(root_);
  ASSERT_TRUE(user.ok()) << user.status().message();
  std::thread finishing([&] { (*owner)->Finish(); });
  // The owner is finishing but its user is alive: the service still answers.
  EXPECT_EQ(HelloStatus((*user)->url(), (*user)->token()), 200);
  (*user)->Finish();
  finishing.join();
  EXPECT_EQ(HelloStatus((*user)->url(), (*owner)->token()), 0);
}

// A daemon that starts while the serving one is ending either joins it in
// time (and is waited for) or serves the drive itself: never a service
// that goes away under it.
TEST_F(LocalDriveTest, AStartDuringTheOwnersEndAlwaysGetsAService) {
  for (int round = 0; round < 10; round++) {
    auto owner = LocalDrive::Start(root_);
    ASSERT_TRUE(owner.ok()) << owner.status().message();
    std::thread ending([&] { (*owner)->Finish(); });
    auto next = LocalDrive::Start(root_);
    ASSERT_TRUE(next.ok()) << next.status().message();
    EXPECT_EQ(HelloStatus((*next)->url(), (*next)->token()), 200) << "round " << round;
    (*next)->Finish();
    ending.join();
  }
}

// A process id that no process has: one of a child that has ended.
pid_t DeadPid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Daemons that died without finishing leave their records: the next owner
// serves on the address the dead owner's mounts know, neither a dead owner's
// nor a dead user's token opens the drive any more, and a dead user keeps
// nobody serving.
TEST_F(LocalDriveTest, WhatDeadDaemonsLeftIsTakenUpByTheNextOwner) {
  fs::create_directories(root_ + "/users");
  std::vector<int64_t> tokens;
  std::vector<std::string> secrets;
  {
    service::Options o;
    o.dataDir = root_ + "/service";
    o.create = true;
    auto svc = service::Service::Open(o);
    ASSERT_TRUE(svc.ok()) << svc.status().message();
    ASSERT_TRUE((*svc)->CreateDrive(kLocalDriveName).ok());
    for (int i = 0; i < 2; i++) {
      auto t = (*svc)->AddToken(kLocalDriveName);
      ASSERT_TRUE(t.ok());
      tokens.push_back(t->id);
      secrets.push_back(t->token);
    }
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort());
  std::ofstream(root_ + "/service.json")
      << nlohmann::json{{"Url", url}, {"Pid", DeadPid()}, {"Token", tokens[0]}}.dump();
  std::ofstream(root_ + "/users/" + std::to_string(DeadPid())) << tokens[1];

  auto owner = LocalDrive::Start(root_);
  ASSERT_TRUE(owner.ok()) << owner.status().message();
  EXPECT_TRUE((*owner)->owner());
  EXPECT_EQ((*owner)->url(), url);
  EXPECT_EQ(HelloStatus(url, (*owner)->token()), 200);
  EXPECT_EQ(HelloStatus(url, secrets[0]), 401) << "the dead owner's token";
  // Finish looks at the users: the dead one must not keep it serving.
  (*owner)->Finish();
  EXPECT_TRUE(fs::is_empty(root_ + "/users"));
  auto again = LocalDrive::Start(root_);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(HelloStatus((*again)->url(), secrets[1]), 401) << "the dead user's token";
}

}  // namespace
}  // namespace vantrel::fuse
