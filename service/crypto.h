// The few cryptographic helpers of the service, all from OpenSSL: random bytes,
// SHA-256 (tokens are stored only as their hash), HMAC-SHA256 (signed URLs) and
// a comparison whose time does not depend on where two secrets differ.
#pragma once

#include <string>
#include <string_view>

#include "volume/util/status.h"

namespace vantrel::service {

// n bytes from the operating system's random source.
Result<std::string> RandomBytes(size_t n);

std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

std::string Hex(std::string_view bytes);
// The bytes of a lower- or upper-case hex text, or nothing when it is not one.
Result<std::string> Unhex(std::string_view hex);

// Constant-time equality of two texts of the same length (false otherwise).
bool SameSecret(std::string_view a, std::string_view b);

// A new access token: "vt_" followed by 43 characters of base64url (32 random
// bytes).
Result<std::string> NewToken();

}  // namespace vantrel::service
