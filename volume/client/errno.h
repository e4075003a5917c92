// The error numbers the mount object's requests answer with. They are the
// macOS numbers whatever the host: the C interface and the FSKit front end pass
// them on unchanged, and the FUSE attachment maps them to the host's numbers in
// one table of its own. Every request chooses its number from this list.
#pragma once

#include <string>

namespace vantrel::client {

inline constexpr int kOK = 0;
inline constexpr int kEPERM = 1;
inline constexpr int kENOENT = 2;
inline constexpr int kEINTR = 4;  // a request its caller gave up
inline constexpr int kEIO = 5;
inline constexpr int kEBADF = 9;
inline constexpr int kEACCES = 13;
inline constexpr int kEEXIST = 17;
inline constexpr int kEXDEV = 18;
inline constexpr int kENOTDIR = 20;
inline constexpr int kEISDIR = 21;
inline constexpr int kEINVAL = 22;
inline constexpr int kEFBIG = 27;
inline constexpr int kENOSPC = 28;
inline constexpr int kEROFS = 30;
inline constexpr int kERANGE = 34;
inline constexpr int kENOTSUP = 45;
inline constexpr int kENAMETOOLONG = 63;
inline constexpr int kENOTEMPTY = 66;
inline constexpr int kESTALE = 70;
inline constexpr int kENOSYS = 78;
inline constexpr int kEAUTH = 80;
inline constexpr int kENOATTR = 93;

// The macOS text of an error number ("No such file or directory"); numbers
// outside the list above get "Unknown error: N".
std::string ErrnoText(int e);

// "5=Input/output error": an error number as start-up failures show it.
std::string ErrnoString(int e);

}  // namespace vantrel::client
