// What tests of the mount object do to it again and again: make a file with
// given bytes, read one whole, wait for something another mount or the
// sender makes true, and end a mount as a kill would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "volume/client/fs.h"

namespace vantrel::client::testing {

// n bytes that differ with the seed (and from any other file's).
std::string Pattern(size_t n, uint32_t seed);

// Polls done until it holds or the bound passes; says which. The bound is
// generous: another mount learns of a commit through its polls, on a machine
// that may be loaded.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(60));

// Ends a mount as a kill does: its calls stop where they are, no Bye is said,
// nothing more is handed over or synced, and the lock of its cache directory
// goes with the process.
void Kill(std::unique_ptr<FS> m);

// Makes parent/name with these bytes, written in pieces of at most 1 MiB, and
// closes it (flush and release); returns its inode.
uint64_t Put(FS& m, const Caller& who, uint64_t parent, const std::string& name,
             const std::string& bytes);

// The inode of parent/name, or 0 when the mount finds none.
uint64_t Lookup(FS& m, uint64_t parent, const std::string& name);

// The whole file as the mount reads it, opened and released around the reads.
std::string Content(FS& m, uint64_t ino);

}  // namespace vantrel::client::testing
