// The configuration of a mount (`Config`): what the front end and the bridge
// decide, filled before New and not changed afterwards.
//
// Durations are nanosecond counts. Fields that later parts of the mount use
// are added beside their owners' sections as those parts arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "volume/util/status.h"

namespace vantrel::client {

// One exchange with the service: the method name and the encoded request body
// in, the reply body out (or the failure: a Status whose code is the HTTP
// status of a refusal, 0 for a transport failure). The exchange must end soon
// after `stop` asks it to, with any failure.
//
// This is the seam between the mount and its transport: with
// Config::exchange set, every service call of the mount (post1 and everything
// above it) goes through it instead of over HTTP, which is how tests put a
// fake service in front of a real mount.
using Exchange = std::function<Result<std::string>(const std::string& method,
                                                   const std::string& body, std::stop_token stop)>;

struct Config {
  std::string Server;  // base address of the service, no trailing "/"
  std::string Token;   // access token
  std::string Label;   // sent in Hello

  // How long answers about names and attributes are valid.
  std::chrono::nanoseconds TTL{std::chrono::seconds(1)};

  // Present every item as owned by LocalUID and LocalGID.
  bool MapOwner = true;
  uint32_t LocalUID = 0;
  uint32_t LocalGID = 0;

  // Receives change notices (parent, name, inode), in order, from the
  // mount's delivery task with no lock held. None: notices are dropped.
  std::function<void(uint64_t parent, const std::string& name, uint64_t ino)> Notify;

  // Fetch the listings of subdirectories ahead of their use. Off only to
  // measure what it saves.
  bool LookAhead = true;

  // The mount's monotonic clock in nanoseconds, which freshness and walk
  // detection read; none: the steady clock. Tests give a clock they move.
  std::function<int64_t()> Clock;

  // The service exchange used instead of HTTP (see Exchange); none in a
  // mount of the C interface.
  Exchange exchange;
};

}  // namespace vantrel::client
