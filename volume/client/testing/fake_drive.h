// A drive's namespace kept in memory that answers the namespace calls of the
// service protocol (Watch, Poll, Alloc) for tests: other mounts' changes are
// made with mkdir/create/remove, each of which stamps its directory and
// appends it to the change log that Poll reads. Poll is held until the log
// grows (or the caller stops), like the service's long poll; a Poll from no
// position is answered at once with a resync, as the service answers it.
//
// `handle` takes a request body and gives the reply body, so the drive can
// sit behind any transport (the fake HTTP service or a direct call).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "volume/proto/records.h"
#include "volume/util/status.h"
#include "volume/util/thread_annotations.h"

namespace vantrel::client::testing {

class FakeDrive {
 public:
  FakeDrive();

  // Changes as another mount's commit makes them. They return the item's inode.
  uint64_t mkdir(uint64_t parent, const std::string& name);
  uint64_t create(uint64_t parent, const std::string& name, uint64_t size = 0);
  void remove(uint64_t parent, const std::string& name);
  // Another mount's write: the file's block map and size become these (the
  // listing carries them and Blocks answers them).
  void write(uint64_t parent, const std::string& name, std::vector<proto::Block> blocks,
             uint64_t size);
  // The next Poll answers Resync.
  void resync();
  void setUsage(proto::Usage u);

  // One call of the protocol: method and request body to reply body.
  Result<std::string> handle(const std::string& method, const std::string& body,
                             std::stop_token st = {});

  // Runs before the model; a reply it returns is sent instead of the model's.
  using Script = std::function<std::optional<Result<std::string>>(const std::string& method,
                                                                  const std::string& body)>;
  void setScript(Script s);

  int calls(const std::string& method);
  int64_t watchedDirs();  // directories asked for in all Watch calls
  int pollsWaiting();     // Polls being held now
  // Wait (up to 60 s) until at least n calls of method have been made, or
  // until exactly n Polls are being held. False on timeout.
  bool awaitCalls(const std::string& method, int n);
  bool awaitPollsWaiting(int n);

 private:
  struct dir {
    proto::Attr attr;
    uint64_t ver = 1;
    uint64_t changed = 1;
    std::map<std::string, proto::Entry> entries;
  };
  uint64_t add(uint64_t parent, const std::string& name, uint32_t mode, uint64_t size)
      REQUIRES(mu_);
  void touch(uint64_t dir) REQUIRES(mu_);
  std::string watch(const std::string& body) REQUIRES(mu_);

  std::mutex mu_;
  std::condition_variable_any changed_;   // the log grew or a resync was asked
  std::condition_variable_any activity_;  // a call began or ended, a Poll is held
  std::map<uint64_t, dir> dirs_ GUARDED_BY(mu_);
  std::vector<uint64_t> log_ GUARDED_BY(mu_);  // changed directories; Seq = size
  uint64_t nextIno_ GUARDED_BY(mu_) = 100;
  uint64_t nextAlloc_ GUARDED_BY(mu_) = 1'000'000;
  uint32_t mounts_ GUARDED_BY(mu_) = 0;  // mount numbers given by Hello
  uint64_t stamp_ GUARDED_BY(mu_) = 1;
  bool resync_ GUARDED_BY(mu_) = false;
  proto::Usage usage_ GUARDED_BY(mu_);
  std::map<std::string, int> calls_ GUARDED_BY(mu_);
  int64_t watched_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;
  Script script_ GUARDED_BY(mu_);
};

}  // namespace vantrel::client::testing
