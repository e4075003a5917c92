// A directory of the real disk that reports a disk of the size and free
// space a test chose.
//
// The object cache leaves free a tenth of its disk (at most 10 GiB) and stops
// caching while the disk has less: a test whose cache lies on the machine's
// real disk would pass or fail with how full that disk happens to be. Tests
// that are not about free space open their directories with OpenRoomyDir (the
// mount fixtures through Config::Disk); tests about it give their own figures
// (SizedDir, or Cache::setFree).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "volume/util/disk.h"

namespace vantrel::testing {

// Forwards every call to the directory it wraps, but for FreeBytes and
// TotalBytes, which answer the figures given; its subdirectories report
// the same ones. Thread-safe as the wrapped directory is.
class SizedDir : public Dir {
 public:
  SizedDir(std::unique_ptr<Dir> d, uint64_t total, uint64_t free);
  // A disk of total bytes, all of them free.
  SizedDir(std::unique_ptr<Dir> d, uint64_t total) : SizedDir(std::move(d), total, total) {}

  Result<std::unique_ptr<File>> Open(std::string_view path, OpenMode mode) override;
  Status MakeDirs(std::string_view path) override;
  Result<std::unique_ptr<Dir>> Sub(std::string_view path, bool create) override;
  Status Rename(std::string_view from, std::string_view to) override;
  Status RenameUnsynced(std::string_view from, std::string_view to) override;
  Status Remove(std::string_view path) override;
  Status RemoveAll(std::string_view path) override;
  Result<std::vector<std::string>> List(std::string_view path) override;
  Result<FileInfo> Stat(std::string_view path) override;
  Status SyncDir(std::string_view path) override;
  Result<uint64_t> FreeBytes() override { return free_; }
  Result<uint64_t> TotalBytes() override { return total_; }
  Status Touch(std::string_view path) override;

 private:
  const std::unique_ptr<Dir> d_;
  const uint64_t total_;
  const uint64_t free_;
};

// The disk that tests not about free space see: 64 GiB, all of it free, so
// that the cache's reserve (6.4 GiB) is never reached. Their files still
// need room on the real disk.
inline constexpr uint64_t kRoomyDisk = uint64_t{64} << 30;

// OpenOsDir(path, create) as a SizedDir of kRoomyDisk, all of it free.
Result<std::unique_ptr<Dir>> OpenRoomyDir(const std::string& path, bool create);

}  // namespace vantrel::testing
