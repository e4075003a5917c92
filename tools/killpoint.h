// The kill-point workload: a write workload through a mount that records what
// every call that returned had done, so that after the mount is killed (and
// mounted again) the drive can be checked against it.
//
// run makes random creates, appends, overwrites, truncates, renames and
// removals of files in a directory and its subdirectory "sub", each a whole
// call sequence (open, write or ftruncate, maybe fsync, close; or one rename
// or unlink), with fsyncs at random points: what a returned close or fsync
// promises is what the check holds the drive to. Before each step it appends the line
// "B <step>" to the record, and "D" once every call of the step returned; a
// step that fails (the mount was killed under it) ends the run. The record is
// a plain file on another file system: it outlives the mount. A step's bytes
// come from its seed, so the record holds no data.
//
// check replays the steps the record says were done into a model of the
// directory and compares it with the directory as it is now (read, say,
// through a fresh mount of the drive): every file the model has must be there
// with exactly its bytes, and no other file. The one step that was under way
// when the mount died may have happened or not: the files it touched may
// show either state (a write in part: each byte old or new). A file missing,
// or holding an earlier version of its bytes, is lost; any other difference
// (bytes never written to it, a file that should not exist) is corrupt.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vantrel::tools {

struct KillpointOptions {
  std::string dir;     // the directory the workload changes (made when missing)
  std::string record;  // the record file
  uint64_t seed = 0;
  int steps = 1'000'000;                 // at most this many steps
  int64_t maxSize = int64_t{6} << 20;    // bytes a file grows to at most
  int64_t maxWrite = int64_t{64} << 10;  // bytes of most writes
  int64_t bigWrite = int64_t{3} << 20;   // bytes of the rare big write
};

// Runs until a step fails or the steps are done; the number of steps done.
int RunKillpoint(const KillpointOptions& o, std::ostream& err);

struct KillpointCheck {
  int files = 0;     // files the model holds
  int lost = 0;
  int corrupt = 0;
  std::vector<std::string> diffs;  // what each difference was
};

// Checks dir against what the record says was done (see above).
KillpointCheck CheckKillpoint(const std::string& dir, const std::string& record);

}  // namespace vantrel::tools
