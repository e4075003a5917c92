#include "linux/fuse/errno_map.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel::fuse {
namespace {

// The numbers the core produces, and those whose meaning differs between the
// two systems, each with the Linux number the kernel must see.
TEST(LinuxErrno, TranslatesTheCoresNumbers) {
  struct Case {
    const char* name;
    int mac;
    int want;
  };
  const Case cases[] = {
      {"success", 0, 0},
      {"EPERM", 1, 1},
      {"ENOENT", 2, 2},
      {"EIO", 5, 5},
      {"EAGAIN (Darwin 35)", 35, 11},
      {"EDEADLK (Darwin 11)", 11, 35},
      {"EEXIST", 17, 17},
      {"ENOTDIR", 20, 20},
      {"EISDIR", 21, 21},
      {"EINVAL", 22, 22},
      {"EFBIG", 27, 27},
      {"ENOSPC", 28, 28},
      {"EROFS", 30, 30},
      {"ERANGE", 34, 34},
      {"ENOTSUP", 45, 95},
      {"ETIMEDOUT", 60, 110},
      {"ECONNREFUSED", 61, 111},
      {"ELOOP", 62, 40},
      {"ENAMETOOLONG", 63, 36},
      {"ENOTEMPTY", 66, 39},
      {"EDQUOT", 69, 122},
      {"ESTALE", 70, 116},
      {"ENOLCK", 77, 37},
      {"ENOSYS", 78, 38},
      {"EAUTH", 80, 13},
      {"ENEEDAUTH", 81, 13},
      {"EOVERFLOW", 84, 75},
      {"ECANCELED", 89, 125},
      {"EILSEQ", 92, 84},
      {"ENOATTR", 93, 61},
      {"ENODATA", 96, 61},
      {"EOPNOTSUPP", 102, 95},
      {"beyond the table", 107, 5},
      {"negative", -2, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinuxErrno(c.mac), c.want) << c.name << " (" << c.mac << ")";
  }
}

// No macOS number may come out as 0 (a failure reported as success) or as a
// number outside the Linux range.
TEST(LinuxErrno, NeverTurnsAFailureIntoSuccess) {
  for (int mac = 1; mac < 200; mac++) {
    int l = LinuxErrno(mac);
    EXPECT_GT(l, 0) << mac;
    EXPECT_LT(l, 134) << mac;
  }
}

}  // namespace
}  // namespace vantrel::fuse
