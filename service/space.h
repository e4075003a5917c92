// The free-space floor of the service's disk. Objects are the service's bulk:
// a store that would leave less than the floor free is refused, so that the
// disk keeps room for the metadata (every commit, and the commits that let
// the collector free space, write to it) and for the rest of the machine,
// which may be a user's own (the embedded local drive).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "volume/util/status.h"

namespace vantrel::service {

// The HTTP status of a store refused for room: "Insufficient Storage". A
// mount retries every store that fails with anything but "exists with other
// content", so it stores the object again once room is made.
inline constexpr int kNoRoom = 507;

// The bytes that an unprivileged writer may still use on the file system of
// dir.
Result<int64_t> FreeBytes(const std::string& dir);

// How the service learns the free bytes of its objects' disk: FreeBytes of
// the objects' directory, or a figure a test chose.
using DiskFree = std::function<Result<int64_t>()>;

// Whether incoming more bytes may be stored on the disk whose free bytes
// free() tells, which keeps floor bytes free: success, or the refusal with
// status kNoRoom and a text that says how much is free and how much is kept.
// A floor of 0 or less refuses nothing (and asks nothing of the disk).
Status CheckRoom(const DiskFree& free, int64_t floor, int64_t incoming);

// The bytes the service can still give its mounts (Usage.Free) when its
// disk has `free` bytes free (an error: cannot tell) and it keeps floor free:
// the difference, at least 1 when known, so that a disk at or below the floor
// does not read as unknown; 0 when unknown.
uint64_t FreeToGive(const Result<int64_t>& free, int64_t floor);

}  // namespace vantrel::service
