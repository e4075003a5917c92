// The protocol's HTTP headers. Each "X-Volume-" header also travels under its
// older "X-Drive-" twin with the same value; SetHeader writes both, GetHeader
// reads the new name first and falls back to the twin when absent or empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::proto {

inline constexpr const char* kHeaderAuthorization = "Authorization";
inline constexpr const char* kHeaderProto = "X-Volume-Proto";
inline constexpr const char* kHeaderClient = "X-Volume-Client";
inline constexpr const char* kHeaderInstance = "X-Volume-Instance";
// The drive identity from Hello, in decimal, on every call after it: a
// service that keeps another drive under the token's name refuses the call
// ("unknown client"). New; it has no older twin.
inline constexpr const char* kHeaderDrive = "X-Volume-Drive";
// On Hello only: the key given out with the mount number asked for (lower-case
// hex), which proves that the caller is the mount that held it. Secret: never
// logged. New; it has no older twin.
inline constexpr const char* kHeaderClientKey = "X-Volume-Client-Key";
inline constexpr const char* kProtoVersion = "4";

struct HeaderTwin {
  const char* name;
  const char* old;
};
inline constexpr HeaderTwin oldHeaders[] = {
    {"X-Volume-Proto", "X-Drive-Proto"},
    {"X-Volume-Client", "X-Drive-Client"},
    {"X-Volume-Instance", "X-Drive-Instance"},
};

// The older twin of a header name, or nullptr.
const char* OldName(std::string_view name);

// Sets name (and its twin) to value in any multimap-like header set with
// case-insensitive keys, replacing earlier values.
template <class Headers>
void SetHeader(Headers& h, const std::string& name, const std::string& value) {
  h.erase(name);
  h.emplace(name, value);
  if (const char* old = OldName(name)) {
    h.erase(old);
    h.emplace(old, value);
  }
}

// The value under name, or under its twin when that is absent or empty.
template <class Headers>
std::string GetHeader(const Headers& h, const std::string& name) {
  auto it = h.find(name);
  if (it != h.end() && !it->second.empty()) return it->second;
  if (const char* old = OldName(name)) {
    it = h.find(old);
    if (it != h.end()) return it->second;
  }
  return "";
}

// An instance number from a header value: unsigned 32-bit decimal, 0 when it
// does not parse.
uint32_t ParseInstance(std::string_view v);

}  // namespace vantrel::proto
