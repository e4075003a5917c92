/*
 * Passes paths, results and errors through unchanged, so files are really made in the wrapped
 * directory and an opened File is the one it returned. The size and free figures are fixed at
 * construction and do not shrink as files are written.
 */
#include "volume/util/testing/sized_dir.h"

namespace vantrel::testing {

SizedDir::SizedDir(std::unique_ptr<Dir> d, uint64_t total, uint64_t free)
    : d_(std::move(d)), total_(total), free_(free) {}

Result<std::unique_ptr<File>> SizedDir::Open(std::string_view path, OpenMode mode) {
  return d_->Open(path, mode);
}

Status SizedDir::MakeDirs(std::string_view path) { return d_->MakeDirs(path); }

Result<std::unique_ptr<Dir>> SizedDir::Sub(std::string_view path, bool create) {
  ASSIGN_OR_RETURN(auto sub, d_->Sub(path, create));
  // Wrapped again, or the real disk's figures would show from here down. Free is passed on
  // separately because it may differ from total.
  return std::unique_ptr<Dir>(new SizedDir(std::move(sub), total_, free_));
}

Status SizedDir::Rename(std::string_view from, std::string_view to) {
  return d_->Rename(from, to);
}

Status SizedDir::RenameUnsynced(std::string_view from, std::string_view to) {
  return d_->RenameUnsynced(from, to);
}

Status SizedDir::Remove(std::string_view path) { return d_->Remove(path); }

Status SizedDir::RemoveAll(std::string_view path) { return d_->RemoveAll(path); }

Result<std::vector<std::string>> SizedDir::List(std::string_view path) { return d_->List(path); }

Result<FileInfo> SizedDir::Stat(std::string_view path) { return d_->Stat(path); }

Status SizedDir::SyncDir(std::string_view path) { return d_->SyncDir(path); }

Status SizedDir::Touch(std::string_view path) { return d_->Touch(path); }

Result<std::unique_ptr<Dir>> OpenRoomyDir(const std::string& path, bool create) {
  ASSIGN_OR_RETURN(auto d, OpenOsDir(path, create));
  // The constructor without a free figure sets it to total, so both answer 68719476736 bytes.
  return std::unique_ptr<Dir>(new SizedDir(std::move(d), kRoomyDisk));
}

}  // namespace vantrel::testing
