#include "linux/fuse/errno_map.h"

#include <cerrno>

namespace vantrel::fuse {
namespace {

// macOS error numbers 1..106 in order, each with its Linux counterpart. The
// macOS side is written as literal numbers because this file is compiled on
// Linux, where <errno.h> gives the Linux values only.
constexpr int kToLinux[] = {
    0,
    EPERM,            // 1 EPERM
    ENOENT,           // 2 ENOENT
    ESRCH,            // 3 ESRCH
    EINTR,            // 4 EINTR
    EIO,              // 5 EIO
    ENXIO,            // 6 ENXIO
    E2BIG,            // 7 E2BIG
    ENOEXEC,          // 8 ENOEXEC
    EBADF,            // 9 EBADF
    ECHILD,           // 10 ECHILD
    EDEADLK,          // 11 EDEADLK
    ENOMEM,           // 12 ENOMEM
    EACCES,           // 13 EACCES
    EFAULT,           // 14 EFAULT
    ENOTBLK,          // 15 ENOTBLK
    EBUSY,            // 16 EBUSY
    EEXIST,           // 17 EEXIST
    EXDEV,            // 18 EXDEV
    ENODEV,           // 19 ENODEV
    ENOTDIR,          // 20 ENOTDIR
    EISDIR,           // 21 EISDIR
    EINVAL,           // 22 EINVAL
    ENFILE,           // 23 ENFILE
    EMFILE,           // 24 EMFILE
    ENOTTY,           // 25 ENOTTY
    ETXTBSY,          // 26 ETXTBSY
    EFBIG,            // 27 EFBIG
    ENOSPC,           // 28 ENOSPC
    ESPIPE,           // 29 ESPIPE
    EROFS,            // 30 EROFS
    EMLINK,           // 31 EMLINK
    EPIPE,            // 32 EPIPE
    EDOM,             // 33 EDOM
    ERANGE,           // 34 ERANGE
    EAGAIN,           // 35 EAGAIN
    EINPROGRESS,      // 36 EINPROGRESS
    EALREADY,         // 37 EALREADY
    ENOTSOCK,         // 38 ENOTSOCK
    EDESTADDRREQ,     // 39 EDESTADDRREQ
    EMSGSIZE,         // 40 EMSGSIZE
    EPROTOTYPE,       // 41 EPROTOTYPE
    ENOPROTOOPT,      // 42 ENOPROTOOPT
    EPROTONOSUPPORT,  // 43 EPROTONOSUPPORT
    ESOCKTNOSUPPORT,  // 44 ESOCKTNOSUPPORT
    EOPNOTSUPP,       // 45 ENOTSUP
    EPFNOSUPPORT,     // 46 EPFNOSUPPORT
    EAFNOSUPPORT,     // 47 EAFNOSUPPORT
    EADDRINUSE,       // 48 EADDRINUSE
    EADDRNOTAVAIL,    // 49 EADDRNOTAVAIL
    ENETDOWN,         // 50 ENETDOWN
    ENETUNREACH,      // 51 ENETUNREACH
    ENETRESET,        // 52 ENETRESET
    ECONNABORTED,     // 53 ECONNABORTED
    ECONNRESET,       // 54 ECONNRESET
    ENOBUFS,          // 55 ENOBUFS
    EISCONN,          // 56 EISCONN
    ENOTCONN,         // 57 ENOTCONN
    ESHUTDOWN,        // 58 ESHUTDOWN
    ETOOMANYREFS,     // 59 ETOOMANYREFS
    ETIMEDOUT,        // 60 ETIMEDOUT
    ECONNREFUSED,     // 61 ECONNREFUSED
    ELOOP,            // 62 ELOOP
    ENAMETOOLONG,     // 63 ENAMETOOLONG
    EHOSTDOWN,        // 64 EHOSTDOWN
    EHOSTUNREACH,     // 65 EHOSTUNREACH
    ENOTEMPTY,        // 66 ENOTEMPTY
    EUSERS,           // 67 EPROCLIM: too many processes; the nearest Linux meaning
    EUSERS,           // 68 EUSERS
    EDQUOT,           // 69 EDQUOT
    ESTALE,           // 70 ESTALE
    EREMOTE,          // 71 EREMOTE
    EIO,              // 72 EBADRPC
    EIO,              // 73 ERPCMISMATCH
    EIO,              // 74 EPROGUNAVAIL
    EIO,              // 75 EPROGMISMATCH
    EIO,              // 76 EPROCUNAVAIL
    ENOLCK,           // 77 ENOLCK
    ENOSYS,           // 78 ENOSYS
    EINVAL,           // 79 EFTYPE: wrong file type for the operation
    EACCES,           // 80 EAUTH: the service refused the credentials
    EACCES,           // 81 ENEEDAUTH
    EIO,              // 82 EPWROFF
    EIO,              // 83 EDEVERR
    EOVERFLOW,        // 84 EOVERFLOW
    ENOEXEC,          // 85 EBADEXEC
    ENOEXEC,          // 86 EBADARCH
    ENOEXEC,          // 87 ESHLIBVERS
    ENOEXEC,          // 88 EBADMACHO
    ECANCELED,        // 89 ECANCELED
    EIDRM,            // 90 EIDRM
    ENOMSG,           // 91 ENOMSG
    EILSEQ,           // 92 EILSEQ
    ENODATA,          // 93 ENOATTR: Linux reports a missing attribute as ENODATA
    EBADMSG,          // 94 EBADMSG
    EMULTIHOP,        // 95 EMULTIHOP
    ENODATA,          // 96 ENODATA
    ENOLINK,          // 97 ENOLINK
    ENOSR,            // 98 ENOSR
    ENOSTR,           // 99 ENOSTR
    EPROTO,           // 100 EPROTO
    ETIME,            // 101 ETIME
    EOPNOTSUPP,       // 102 EOPNOTSUPP
    EIO,              // 103 ENOPOLICY
    ENOTRECOVERABLE,  // 104 ENOTRECOVERABLE
    EOWNERDEAD,       // 105 EOWNERDEAD
    ENOBUFS,          // 106 EQFULL: an interface's output queue is full
};

}  // namespace

int LinuxErrno(int mac) {
  if (mac == 0) return 0;
  if (mac < 0 || mac >= static_cast<int>(sizeof kToLinux / sizeof kToLinux[0])) return EIO;
  return kToLinux[mac];
}

}  // namespace vantrel::fuse
