// The Linux mount's options and where its files go.
//
// `id` names the mount's cache directory below "$XDG_CACHE_HOME/vantrel/mounts"
// (or "~/.cache/vantrel/mounts"); it is checked to be one path component so
// that no option can place the cache, whose start removes files it does not
// know, outside that root. `label` is the name this machine gives the mount
// in the service's records; it is checked to be a short printable text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "volume/util/status.h"

namespace vantrel::fuse {

inline constexpr char kDefaultId[] = "default";
inline constexpr int64_t kDefaultCacheBytes = int64_t{2} << 30;
// The smallest cache a mount takes: four 16 MiB blocks. A cache that cannot
// hold a block would keep every block in memory instead (beyond its own
// bound) and turn read-ahead off.
inline constexpr int64_t kMinCacheBytes = int64_t{64} << 20;

// A cache size as the command line takes it: a whole number with a binary
// unit K, M, G or T (optionally followed by "iB" or "B": 2G, 2GiB and 2GB are
// all 2^31 bytes), or without a unit a number of MiB (2048). Fails, saying
// why, for other text and for sizes below kMinCacheBytes.
Result<int64_t> ParseCacheSize(std::string_view text);

// A size as people read it: "2 GiB", "64 MiB", "1.5 GiB", "512 B".
std::string HumanBytes(int64_t bytes);

// Ok for an http:// or https:// address whose bearer token may go there:
// https always, plain http only to a loopback host (127.0.0.0/8, ::1,
// "localhost") unless insecureHttp is set. The refusal says what to use.
Status CheckServer(std::string_view server, bool insecureHttp);

// The host of an http(s) address ("[::1]:7070" gives "::1"), without user
// information or port; empty when there is none.
std::string HostOf(std::string_view server);

// A warning, or empty: a token file that others than its owner may read or
// change, as ssh warns about a private key ("chmod 600 FILE" mends it).
std::string TokenFileWarning(const std::string& path);

// Ok when id is a single path component: not empty, not "." or "..", no "/"
// and no NUL, at most 255 bytes. Otherwise an error saying which rule it breaks.
Status CheckId(std::string_view id);

// Ok when label is 1 to 255 bytes without NUL or other control characters.
Status CheckLabel(std::string_view label);

// The label used when none is given: this machine's host name, else "linux".
std::string DefaultLabel();

// How the user runs this program's executable: "vantrel" when that name on
// PATH is this program, else its absolute path. Messages that suggest a
// command use it (the mount daemon runs the same executable).
std::string CommandName();

// Reads an environment variable; tests pass their own.
using Getenv = std::function<const char*(const char*)>;

// "$XDG_CACHE_HOME/vantrel" when XDG_CACHE_HOME is an absolute path, else
// "$HOME/.cache/vantrel". Fails when neither gives an absolute path.
Result<std::string> CacheRoot(const Getenv& env);
// "$XDG_DATA_HOME/vantrel", else "$HOME/.local/share/vantrel": the embedded
// service's data.
Result<std::string> DataRoot(const Getenv& env);

// The mount's cache directory: CacheRoot + "/mounts/" + id. The id must have
// passed CheckId.
Result<std::string> CacheDirFor(const Getenv& env, std::string_view id);

// Makes path and its missing parents, each new one with mode 0700, and sets
// path itself to 0700 (it holds the journal and the cached objects).
Status MakePrivateDir(const std::string& path);

// Writes text to dir/name atomically (a reader sees the old file or the whole
// new one), mode 0600.
Status WriteFileAtomically(const std::string& dir, std::string_view name, std::string_view text);

}  // namespace vantrel::fuse
