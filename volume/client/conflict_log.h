// The conflict log: "conflicts.log" in the mount's cache directory, one line
// per change the service refused, for the user to read (through the volume's
// conflicts attribute, or the file itself).
//
// A line is "<time>  <description>  <reason>\n": the local time of the
// refusal as 2026-03-01T14:05:09+01:00 (or ...Z in UTC), what the change was
// ("rename /a/x to /b/y") and why it was refused (the service's text, or one
// of this mount). The file is only ever appended to, created with mode 0600.
//
// Names come from the drive and reasons from the service, so both are
// escaped before they reach the file or the process log: no name can start
// a line of its own, move the cursor, or hide or reorder the text around it.
// The escaping (EscapeText) is C-style and leaves ordinary text as it is:
//   \\  for a backslash (so that every escape can be read back unambiguously)
//   \n \r \t  for line feed, carriage return and tab
//   \xNN  for any other byte below 0x20, for DEL (0x7f) and for each byte
//         that is not part of valid UTF-8
//   \uNNNN  for the C1 controls (U+0080 to U+009F) and the invisible format
//         characters that hide or reorder text: U+200B to U+200F, U+2028 to
//         U+202E, U+2060 to U+2069 and U+FEFF
// Everything else, other UTF-8 text included, is kept byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "volume/util/disk.h"
#include "volume/util/log.h"
#include "volume/util/status.h"

namespace vantrel::client {

inline constexpr std::string_view kConflictLogFile = "conflicts.log";

// The reasons this mount gives for refusals of its own (the service gives
// the others): a batch the service refused as a whole (followed by the
// error's text), a change made under a mount number that another mount also
// has, and a staged block that could not be read back for its upload.
inline constexpr std::string_view kWhyBatch = "the service refused the batch: ";
inline constexpr std::string_view kWhyClash =
    "made under a mount number that another mount also has";
inline constexpr std::string_view kWhyLost =
    "a block of it was lost from this machine's disk before it was stored";

// The text with the escapes above.
std::string EscapeText(std::string_view text);

// The time of a refusal as the log's lines carry it: local time
// "YYYY-MM-DDTHH:MM:SS" and the zone, "Z" for UTC or "+hh:mm" / "-hh:mm".
// unixNs: wall-clock nanoseconds since 1970.
std::string ConflictTime(int64_t unixNs);

// One line of the file: time, escaped description and escaped reason, two
// spaces apart, ending in a newline.
std::string ConflictLine(std::string_view time, std::string_view description, std::string_view why);
// What the process log says of it (after "volume: "): the line's description
// and reason, escaped the same way, without the time.
std::string ConflictLogLine(std::string_view description, std::string_view why);

// The last part of a log of which tail holds the last bytes: all of it when
// the whole log (total bytes) is at most n long; otherwise the last n bytes
// from just after their first newline (all n when they hold none).
std::string ConflictTail(std::string tail, uint64_t total, size_t n);

// The file itself below a cache directory. dir is set once, before the mount
// serves anything; without one there is no file (refusals are only logged)
// and the tail is empty. Methods do blocking disk I/O and take no lock of the
// mount (only the warning's rate limit, a leaf): the file is opened anew for
// every refusal, and each line is one append.
class ConflictLog {
 public:
  void open(std::shared_ptr<Dir> dir) { dir_ = std::move(dir); }

  // Opens the file for appending (made with mode 0600 when missing); null
  // when there is no cache directory or it cannot be opened, which is
  // logged (at most once a minute).
  std::unique_ptr<File> appender();
  // Appends one line; a failure is logged (at most once a minute).
  void append(File& f, std::string_view line);
  // The last at most n bytes, starting at a line (ConflictTail); "" when
  // there is no file or it cannot be read.
  std::string tail(size_t n);

 private:
  void warn(const Status& s);

  std::shared_ptr<Dir> dir_;
  RateLimit warned_{std::chrono::seconds(60)};
};

}  // namespace vantrel::client
