// Setting a journal aside: what a mount cannot send is moved out of the way
// with the blocks it needs, so that nothing of it is lost and no cache
// removes those blocks.
//
// Layout below the cache directory (directories 0700, files 0600):
//   log/journal.unsent-<tag>          the journal, moved here unchanged
//   log/journal.unsent-<tag>.blocks/  the blocks its unsent operations need:
//     <name>       a staged block moved out of the cache, in the cache's file
//                  format (its bytes and the CRC-32C trailer)
//     <name>.mem   a block that existed only in memory: its bytes alone
// where <name> is the block's cache name (the key with "/" made "_"). An
// earlier mount's journal is set aside under its Recovered::tag(); a mount's
// own journal, when another mount has its number, under "c<num>-<ns>".
//
// Nothing of this system reads, sends or removes a set-aside journal again;
// `vantrel status` counts them and says where they are.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "volume/client/journal.h"
#include "volume/util/disk.h"
#include "volume/util/status.h"

namespace vantrel::client {

// How a set-aside file is made durable.
using FileSync = std::function<Status(File& f)>;

// The name of the set-aside journal with this tag: "log/journal.unsent-<tag>".
std::string AsideName(const std::string& tag);

// The keys of the keyed blocks that the live (not cancelled) operations of
// rec name and that are not recorded as stored: what the cache must keep.
std::set<std::string> NeededKeys(const Recovered& rec);

// Moves "log/journal" of the cache directory `dir` (its path `dirPath` is for
// the log line) aside under tag, with the staged blocks named in stored
// (moved out of the cache area of drive `drive`) and the blocks in mem
// (written out), each made durable with sync, and every directory touched
// synced. A block of stored that the cache does not have is skipped and
// counted as not kept; any other failure stops and is returned, leaving
// "log/journal" in place. Without a journal there is nothing to do (a set-
// aside already made under this tag is synced again). Logs one line, with
// why, once the journal is aside.
Status setAsideSynced(Dir& dir, const std::string& dirPath, int64_t drive, const std::string& tag,
                      const std::set<std::string>& stored,
                      const std::map<std::string, std::string>& mem, const std::string& why,
                      const FileSync& sync);

// setAsideSynced with the platform's full file sync.
Status setAside(Dir& dir, const std::string& dirPath, int64_t drive, const std::string& tag,
                const std::set<std::string>& stored, const std::map<std::string, std::string>& mem,
                const std::string& why);

}  // namespace vantrel::client
