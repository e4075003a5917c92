/*
 * Turns error numbers into text through one switch, which the numbered form reuses, so both always
 * show the same wording.
 */
#include "volume/client/errno.h"

#include <fmt/format.h>

namespace vantrel::client {

// The cases are macOS numbers, so a Linux host's strerror can't stand in: 66 is "Directory not
// empty" here, but ENOTEMPTY is 39 on Linux.
std::string ErrnoText(int e) {
  switch (e) {
    case kOK: return "Undefined error: 0";
    case kEPERM: return "Operation not permitted";
    case kENOENT: return "No such file or directory";
    case kEINTR: return "Interrupted system call";
    case kEIO: return "Input/output error";
    case kEBADF: return "Bad file descriptor";
    case kEACCES: return "Permission denied";
    case kEEXIST: return "File exists";
    case kEXDEV: return "Cross-device link";
    case kENOTDIR: return "Not a directory";
    case kEISDIR: return "Is a directory";
    case kEINVAL: return "Invalid argument";
    case kEFBIG: return "File too large";
    case kENOSPC: return "No space left on device";
    case kEROFS: return "Read-only file system";
    case kERANGE: return "Result too large";
    case kENOTSUP: return "Operation not supported";
    case kENAMETOOLONG: return "File name too long";
    case kENOTEMPTY: return "Directory not empty";
    case kESTALE: return "Stale NFS file handle";
    case kENOSYS: return "Function not implemented";
    case kEAUTH: return "Authentication error";
    case kENOATTR: return "Attribute not found";
  }
  // A constant added to errno.h without a case ends up here with no compiler warning, since e is a
  // plain int.
  return fmt::format("Unknown error: {}", e);
}

// An unlisted number shows twice: 35 gives "35=Unknown error: 35".
std::string ErrnoString(int e) { return fmt::format("{}={}", e, ErrnoText(e)); }

}  // namespace vantrel::client
