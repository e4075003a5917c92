/*
 * Turns a filled MountStatus into one line of JSON, with the cache figures as a nested object.
 * Keys come out in the order they are assigned, since ordered_json keeps insertion order.
 */
#include "volume/client/status.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace vantrel::client {

namespace {

// 0 and other whole numbers print as integers ("0", not "0.0"), which is how
// readers of the record have always seen them.
nlohmann::ordered_json Seconds(double v) {
  // JSON has no infinity or NaN, so those become 0.
  if (!std::isfinite(v)) return 0;
  // 9e15 lies below 2^53, so the conversion is exact: 3.0 prints 3, 1.25 stays 1.25.
  if (v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

}  // namespace

std::string StatusJSON(const MountStatus& s) {
  nlohmann::ordered_json cache;
  cache["Bytes"] = s.Cache.Bytes;
  cache["Max"] = s.Cache.Max;
  cache["Staged"] = s.Cache.Staged;
  cache["Hits"] = s.Cache.Hits;
  cache["Misses"] = s.Cache.Misses;

  nlohmann::ordered_json j;
  j["Drive"] = s.Drive;
  j["Mountpoint"] = s.Mountpoint;
  j["Pid"] = s.Pid;
  j["Bytes"] = s.Bytes;
  j["Files"] = s.Files;
  j["Quota"] = s.Quota;
  j["Unsent"] = s.Unsent;
  j["UnsentBytes"] = s.UnsentBytes;
  j["OldestUnsent"] = Seconds(s.OldestUnsent);
  j["Conflicts"] = s.Conflicts;
  j["Nodes"] = s.Nodes;
  j["Cache"] = std::move(cache);
  j["Service"] = s.Service;
  j["Uploads"] = s.Uploads;
  if (s.UnreachableSince != 0) {
    j["UnreachableSince"] = s.UnreachableSince;
    j["Unreachable"] = s.Unreachable;
  }
  if (!s.Held.empty()) j["Held"] = s.Held;
  // The default handler would throw on bad UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vantrel::client
