/*
 * Lets C tests run the mount code over an in-memory core and steer it from outside. StartFake
 * stands in for the real starter: it records its arguments and leaves a raw pointer to the new
 * mount in last, through which the dctest functions reach that mount's core and notice callback.
 * The shared variables are used under mu, apart from the atomic closed. Functions that reach into
 * a mount need one to be open, except dctest_end_waits, which then does nothing.
 */
#include "volume/mac/drivecore/testing/fake_mount.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "volume/client/testing/fake_core.h"
#include "volume/mac/drivecore/mount.h"

namespace vantrel::drivecore {
namespace {

class FakeMount : public Mount {
 public:
  explicit FakeMount(NoticeFn notify) : notify_(std::move(notify)) {}
  client::Ops& ops() override { return core_; }
  std::string Status() override { return R"({"Drive":"fake"})"; }
  std::string Conflicts(size_t) override { return ""; }
  void Close() override;

  client::testing::FakeCore core_;
  NoticeFn notify_;
};

std::mutex mu;  // guards the fields below
std::string failNext;
std::string lastServer;
int64_t lastCacheBytes = 0;
FakeMount* last = nullptr;  // the last mount started while it is open
std::atomic<int> closed{0};

// An older mount may close after a newer one started, so last is cleared just when it still points
// here. It does not own the mount: Close has to run before the mount is destroyed.
void FakeMount::Close() {
  std::lock_guard<std::mutex> l(mu);
  if (last == this) last = nullptr;
  closed++;
}

Result<std::unique_ptr<Mount>> StartFake(const MountArgs& a) {
  std::lock_guard<std::mutex> l(mu);
  // Recorded ahead of the failure check, so a start that fails also updates what the tests read
  // back.
  lastServer = a.server;
  lastCacheBytes = a.cacheBytes;
  if (!failNext.empty()) {
    std::string msg = std::move(failNext);
    // A moved-from string has unspecified content; clearing it limits the failure to one start.
    failNext.clear();
    return Status::Error(msg);
  }
  auto m = std::make_unique<FakeMount>(a.notify);
  last = m.get();
  return std::unique_ptr<Mount>(std::move(m));
}

}  // namespace
}  // namespace vantrel::drivecore

using namespace vantrel::drivecore;

extern "C" {

void dctest_use_fake(void) { SetStarter(StartFake); }

void dctest_fail_next(const char* message) {
  std::lock_guard<std::mutex> l(mu);
  failNext = message;
}

const char* dctest_last_server(void) {
  std::lock_guard<std::mutex> l(mu);
  return lastServer.c_str();
}

int64_t dctest_last_cache_bytes(void) {
  std::lock_guard<std::mutex> l(mu);
  return lastCacheBytes;
}

uint64_t dctest_add_dir(uint64_t parent, const char* name) {
  std::lock_guard<std::mutex> l(mu);
  return last->core_.AddDir(parent, name);
}

uint64_t dctest_add_file(uint64_t parent, const char* name, const char* content) {
  std::lock_guard<std::mutex> l(mu);
  return last->core_.AddFile(parent, name, content);
}

uint64_t dctest_add_link(uint64_t parent, const char* name, const char* target) {
  std::lock_guard<std::mutex> l(mu);
  return last->core_.AddLink(parent, name, target);
}

void dctest_notice(uint64_t parent, const char* name, uint64_t ino) {
  // The callback is copied under mu but runs without it: mu is not recursive, and the callback may
  // enter another dctest function.
  NoticeFn f;
  {
    std::lock_guard<std::mutex> l(mu);
    f = last->notify_;
  }
  if (f) f(parent, name, ino);
}

int64_t dctest_syncs(void) {
  std::lock_guard<std::mutex> l(mu);
  return last->core_.syncs();
}

void dctest_hold_lookups(const char* name) {
  std::lock_guard<std::mutex> l(mu);
  last->core_.HoldLookups(name);
}

int dctest_held(void) {
  std::lock_guard<std::mutex> l(mu);
  return last->core_.held();
}

void dctest_wait_held(int n) {
  // Waiting under mu would block dctest_end_waits and Close, which both take it.
  vantrel::client::testing::FakeCore* core;
  {
    std::lock_guard<std::mutex> l(mu);
    core = &last->core_;
  }
  core->WaitHeld(n);  // not under mu: the held lookup's mount stays the last
}

void dctest_end_waits(void) {
  std::lock_guard<std::mutex> l(mu);
  if (last) last->core_.EndWaits();
}

int dctest_closed(void) { return closed.load(); }

}  // extern "C"
