// The key of this cache directory's mount number: the service gives it out
// with the number in Hello, and a later mount on the same cache directory
// shows it when it asks for that number again. It proves that the asker is
// the mount that held the number, so the service gives the number back at
// once even while the previous mount's calls (its held Poll) still look live,
// as they do after that mount was killed.
//
// "log/client-key" holds "<number> <key>\n", mode 0600, replaced by a synced
// rename after every Hello. The key is a secret: it is never logged, shown in
// the status record or written anywhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "volume/util/disk.h"
#include "volume/util/status.h"

namespace vantrel::client {

inline constexpr std::string_view kClientKeyFile = "log/client-key";

// The key kept for mount number num, or "" when the file is missing, damaged
// or kept for another number.
std::string readClientKey(Dir& cache, uint32_t num);

// Keeps key as the key of num, durably, replacing the one kept before.
Status keepClientKey(Dir& cache, uint32_t num, const std::string& key);

}  // namespace vantrel::client
