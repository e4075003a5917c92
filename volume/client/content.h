// The read path's view of its mount: FSReadHost answers the block map's and
// the read path's questions (ReadHost) from the mount object FS, so that the
// reading code itself knows nothing of the mount's other sections.
#pragma once

#include <stop_token>

#include "volume/client/read.h"

namespace vantrel::client {

class FS;

class FSReadHost : public ReadHost {
 public:
  explicit FSReadHost(FS* fs) : fs_(fs) {}

  void underMu(const std::function<void()>& fn) override;
  void readMu(const std::function<void()>& fn) override;
  Result<proto::BlocksResp> callBlocks(uint64_t ino) override;
  uint64_t flushed() override;
  bool localChanges(const node& n) override;
  int gate(node& n) override;
  int recheck(node& n, bool* refresh, int64_t* size) override;
  Fetcher& fetcher() override;
  int64_t readAheadLimit() override;
  std::stop_token stopping() override;

 private:
  FS* const fs_;
};

}  // namespace vantrel::client
