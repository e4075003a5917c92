// What the front end asks of the operating system apart from FSKit: the
// user's caches directory, the temporary directory, the computer's name, the
// process's real IDs, the clock, and atomic file writes (Foundation's file
// manager, NSHost, NSData's atomic write and POSIX on a Mac).
//
// An Environment is a value the file system hands to each volume, so that a
// test or host can point the caches elsewhere and pin the clock; current()
// gives the one of this process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::fskit {

struct Environment {
  // The caches directories of the user's domain, best first (may be empty).
  std::function<std::vector<std::string>()> cachesDirectories;
  // The process's temporary directory.
  std::function<std::string()> temporaryDirectory;
  // The computer's localized name; nothing when it has none.
  std::function<std::optional<std::string>()> localizedHostName;
  std::function<uint32_t()> realUserID;
  std::function<uint32_t()> realGroupID;
  // Wall-clock time, nanoseconds since 1970-01-01 UTC.
  std::function<int64_t()> nowNanoseconds;

  // This process's. Here the caches directory is $XDG_CACHE_HOME, else
  // $HOME/.cache; a Mac build asks the file manager (~/Library/Caches).
  static Environment current();
};

// Makes the directory and every missing parent (mode 0700 for the ones it
// makes). False when it does not exist afterwards.
bool createDirectoryWithIntermediates(const std::string& path);

// Writes bytes to path atomically: into a file beside it, synced, then
// renamed over it, so that a reader sees the old file or the whole new one.
bool writeAtomically(const std::string& path, const std::string& bytes);

}  // namespace vantrel::fskit
