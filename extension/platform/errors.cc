#include "extension/platform/errors.h"

namespace vantrel::fskit {

std::string FSError::description() const {
  // Named for the numbers the front end answers with, so that a log line
  // reads the same on every build machine.
  switch (code) {
    case kEPERM: return "Operation not permitted";
    case kENOENT: return "No such file or directory";
    case kEIO: return "Input/output error";
    case kEEXIST: return "File exists";
    case kENOTDIR: return "Not a directory";
    case kEISDIR: return "Is a directory";
    case kEINVAL: return "Invalid argument";
    case kEFBIG: return "File too large";
    case kENOSPC: return "No space left on device";
    case kEROFS: return "Read-only file system";
    case kENOTSUP: return "Operation not supported";
    case kETIMEDOUT: return "Operation timed out";
    case kENAMETOOLONG: return "File name too long";
    case kENOTEMPTY: return "Directory not empty";
    case kESTALE: return "Stale NFS file handle";
    case kENOSYS: return "Function not implemented";
    case kEAUTH: return "Authentication error";
    case kENOATTR: return "Attribute not found";
    default: return "error " + std::to_string(code);
  }
}

FSError fs_errorForPOSIXError(int code) { return FSError{code}; }

}  // namespace vantrel::fskit
