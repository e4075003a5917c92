// The core answers every request with an error number in the macOS numbering
// (its named constants live with the mount object). The kernel expects Linux
// numbers. LinuxErrno is the one place where the attachment translates them;
// every reply with an error goes through it.
#pragma once

namespace vantrel::fuse {

// The Linux error number for the core's macOS error number mac (positive).
// 0 stays 0. Numbers that have no Linux twin become the nearest Linux error
// (EAUTH and ENEEDAUTH become EACCES); numbers that are not macOS error
// numbers at all become EIO, so that the kernel never sees a wrong meaning.
int LinuxErrno(int mac);

}  // namespace vantrel::fuse
