/*
 * Turns the free bytes of a file system into two answers: whether a store may go ahead, and how
 * much room to report. CheckRoom fetches its figure through the DiskFree it is given, while
 * FreeToGive works on a figure already fetched.
 */
#include "service/space.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "volume/util/progress.h"

namespace vantrel::service {

Result<int64_t> FreeBytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0)
    return Status::Error("free space of " + dir + ": " + std::strerror(errno));
  // f_bavail counts units of f_frsize, not of f_bsize; both are widened first so that the product
  // is made in 64 bits.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Status CheckRoom(const DiskFree& diskFree, int64_t floor, int64_t incoming) {
  if (floor <= 0) return {};
  ASSIGN_OR_RETURN(int64_t free, diskFree());
  if (free - incoming >= floor) return {};
  auto human = [](int64_t n) { return HumanBytes(static_cast<uint64_t>(std::max<int64_t>(n, 0))); };
  return Status::Error(
      fmt::format("the service's disk is nearly full: {} free, and it keeps {} free; objects are "
                  "stored again once room is made",
                  human(free), human(floor)),
      kNoRoom);
}

uint64_t FreeToGive(const Result<int64_t>& free, int64_t floor) {
  if (!free.ok()) return 0;
  const int64_t kept = std::max<int64_t>(floor, 0);
  if (*free <= kept) return 1;
  return static_cast<uint64_t>(*free - kept);
}

}  // namespace vantrel::service
