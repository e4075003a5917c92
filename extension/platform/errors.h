// Errors as the file-system kit hands them to its caller: an error object made
// from a POSIX error number. The front end answers every failure through
// fs_errorForPOSIXError, so the number is all an error carries here; on a Mac
// the adapter turns it into the platform's error object.
#pragma once

#include <optional>
#include <string>

namespace vantrel::fskit {

// Error numbers as on Darwin, the numbering every reply of the front end
// uses (the core answers in it as well). Those that differ from Linux's are
// named here so that no reply depends on the build machine's <errno.h>.
inline constexpr int kEPERM = 1;
inline constexpr int kENOENT = 2;
inline constexpr int kEIO = 5;
inline constexpr int kEEXIST = 17;
inline constexpr int kENOTDIR = 20;
inline constexpr int kEISDIR = 21;
inline constexpr int kEINVAL = 22;
inline constexpr int kEFBIG = 27;
inline constexpr int kENOSPC = 28;
inline constexpr int kEROFS = 30;
inline constexpr int kERANGE = 34;
inline constexpr int kENOTSUP = 45;
inline constexpr int kETIMEDOUT = 60;
inline constexpr int kENAMETOOLONG = 63;
inline constexpr int kENOTEMPTY = 66;
inline constexpr int kESTALE = 70;
inline constexpr int kENOSYS = 78;
inline constexpr int kEAUTH = 80;
inline constexpr int kENOATTR = 93;

// An error reply. `code` is the POSIX number in the Darwin numbering.
struct FSError {
  int code = 0;
  // The text a log line shows for it ("error 5").
  std::string description() const;
  bool operator==(const FSError&) const = default;
};

// Absent: success.
using FSErrorRef = std::optional<FSError>;

// The error object for a POSIX error number.
FSError fs_errorForPOSIXError(int code);

}  // namespace vantrel::fskit
