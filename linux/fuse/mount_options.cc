/*
 * Turns what the user typed for a mount into checked values, and works out the paths and names the
 * mount uses. The checks return a status whose text tells the user what to give instead, so
 * callers can print it as it stands. Paths are built from an environment reader passed in by the
 * caller, and an id is checked before it becomes part of one. The last functions touch the disk,
 * making a directory private and replacing a file in a single step. Nothing is kept between calls.
 */
#include "linux/fuse/mount_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>

#include <fmt/format.h>

#include "volume/util/disk.h"

namespace vantrel::fuse {
namespace {

bool Absolute(const char* p) { return p != nullptr && p[0] == '/'; }

// An unset, empty or relative variable is treated alike: the next source is tried, and only when
// HOME fails too is it an error.
Result<std::string> XdgRoot(const Getenv& env, const char* var, const char* fallback) {
  const char* xdg = env(var);
  // The XDG rules say a relative value is to be ignored.
  if (Absolute(xdg)) return std::string(xdg) + "/vantrel";
  const char* home = env("HOME");
  if (Absolute(home)) return std::string(home) + "/" + fallback + "/vantrel";
  return Status::Error(std::string("neither ") + var + " nor HOME names an absolute directory");
}

bool Loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  struct in_addr a {};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

Result<int64_t> ParseCacheSize(std::string_view text) {
  const std::string shown(text);
  auto bad = [&shown] {
    return Status::Error("--cache " + shown +
                         ": not a size; give a number with a unit, as in 2G or 512M (a plain "
                         "number is MiB)");
  };
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) digits++;
  // Fifteen digits always fit in int64_t, so std::stoll below cannot throw. Text without a leading
  // digit, such as "-5" or "G", ends here.
  if (digits == 0 || digits > 15) return bad();
  int64_t n = std::stoll(std::string(text.substr(0, digits)));
  std::string unit(text.substr(digits));
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int shift = 20;  // no unit: MiB
  if (!unit.empty()) {
    const std::string letters = "KMGT";
    size_t at = letters.find(unit[0]);
    std::string rest = unit.substr(1);
    // After uppercasing, "2GiB" leaves rest as "IB" and "2G" leaves it empty. A lone "B" is not
    // among the letters and means plain bytes, hence shift 0; "2X" is refused.
    if (at == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB")) {
      if (unit != "B") return bad();
      shift = 0;
    } else {
      // G is at index 2, giving shift 30, so "2G" becomes 2 << 30 bytes.
      shift = 10 * static_cast<int>(at + 1);
    }
  }
  // Tested before shifting, since the shift could overflow: with T the shift is 40 and n may be at
  // most 2^22, keeping the result within 2^62.
  if (n > (int64_t{1} << (62 - shift))) return bad();
  int64_t bytes = n << shift;
  // Exactly 64 MiB passes. "10" means 10 MiB and is refused, as is 0.
  if (bytes < kMinCacheBytes) {
    return Status::Error("--cache " + shown + ": the cache must hold at least " +
                         HumanBytes(kMinCacheBytes) + " (four 16 MiB blocks)");
  }
  return bytes;
}

std::string HumanBytes(int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // Stopping at 5 keeps u within the units table, so huge values stay in PiB. 1610612736 is
  // divided three times and prints as "1.5 GiB".
  while ((v >= 1024 || v <= -1024) && u < 5) {
    v /= 1024;
    u++;
  }
  if (u == 0) return fmt::format("{} B", bytes);
  std::string s = fmt::format("{:.1f}", v);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s + " " + units[u];
}

std::string HostOf(std::string_view server) {
  std::string_view rest = server;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Brackets are handled before the port cut because an IPv6 address has colons of its own.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  // Without a port rfind gives npos, and substr then keeps the whole text.
  return std::string(rest.substr(0, rest.rfind(':')));
}

Status CheckServer(std::string_view server, bool insecureHttp) {
  // Several addresses: instances of one service, each checked alone.
  if (size_t comma = server.find(','); comma != std::string_view::npos) {
    // Splits off one address per call, so "a,b,c" checks a and then "b,c"; the first refusal wins.
    // An empty piece is refused for lacking a scheme.
    RETURN_IF_ERROR(CheckServer(server.substr(0, comma), insecureHttp));
    return CheckServer(server.substr(comma + 1), insecureHttp);
  }
  while (!server.empty() && server.front() == ' ') server.remove_prefix(1);
  while (!server.empty() && server.back() == ' ') server.remove_suffix(1);
  // Copied after trimming, so the message quotes just the offending address and not the whole
  // list.
  const std::string shown(server);
  if (server.starts_with("https://")) return Status();
  if (!server.starts_with("http://")) {
    return Status::Error("--server " + shown + " is no http:// or https:// address");
  }
  std::string host = HostOf(server);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (insecureHttp || Loopback(host)) return Status();
  return Status::Error("--server " + shown + ": plain http would send the access token to " +
                       host + " unencrypted; use https:// (with --ca-file for a service's own "
                       "certificate authority), or give --insecure-http on a network you trust");
}

std::string TokenFileWarning(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  // 077 covers the read, write and execute bits of group and others: 0644 leaves 044 and warns,
  // 0600 leaves nothing.
  if ((st.st_mode & 077) == 0) return "";
  return fmt::format("warning: the token file {} can be read by others (mode {:04o}); "
                     "`chmod 600 {}` keeps the token yours",
                     path, st.st_mode & 07777, path);
}

Status CheckId(std::string_view id) {
  if (id.empty()) return Status::Error("the id is empty; give a name such as \"work\"");
  if (id == "." || id == "..") {
    return Status::Error("the id may not be \".\" or \"..\"; give a plain name such as \"work\"");
  }
  if (id.size() > 255) return Status::Error("the id is longer than 255 bytes");
  if (id.find('/') != std::string_view::npos) {
    return Status::Error("the id may not contain \"/\": it names one directory");
  }
  if (id.find('\0') != std::string_view::npos) return Status::Error("the id may not contain NUL");
  return Status();
}

Status CheckLabel(std::string_view label) {
  if (label.empty()) return Status::Error("the label is empty");
  if (label.size() > 255) return Status::Error("the label is longer than 255 bytes");
  // The unsigned type keeps UTF-8 bytes from 0x80 up out of the control range; as signed values
  // they would be negative and refused.
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7f) return Status::Error("the label may not contain control characters");
  }
  return Status();
}

std::string DefaultLabel() {
  char host[256] = {};
  // Passing one byte less than the zeroed buffer keeps it terminated even if the name is cut. The
  // host name must meet the same rules as a label the user gives.
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && CheckLabel(host).ok()) {
    return host;
  }
  return "linux";
}

std::string CommandName() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "vantrel";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::filesystem::path found = std::filesystem::path(dir) / "vantrel";
    // The search ends at the first existing entry, even if it is another program; then the full
    // path is returned. Comparing files instead of path text lets a symlink on PATH count as this
    // program, and an error counts as a mismatch.
    if (!std::filesystem::exists(found, ec)) continue;
    // The first on PATH is what the user's shell runs.
    return std::filesystem::equivalent(found, self, ec) ? "vantrel" : self.string();
  }
  return self.string();
}

Result<std::string> CacheRoot(const Getenv& env) { return XdgRoot(env, "XDG_CACHE_HOME", ".cache"); }

Result<std::string> DataRoot(const Getenv& env) {
  return XdgRoot(env, "XDG_DATA_HOME", ".local/share");
}

Result<std::string> CacheDirFor(const Getenv& env, std::string_view id) {
  // Must precede the concatenation: ".." would otherwise name the root itself instead of a
  // directory below mounts.
  RETURN_IF_ERROR(CheckId(id));
  ASSIGN_OR_RETURN(std::string root, CacheRoot(env));
  return root + "/mounts/" + std::string(id);
}

Status MakePrivateDir(const std::string& path) {
  auto dir = OpenOsDir(path, /*create=*/true);
  if (!dir.ok()) return dir.status();
  // An existing directory keeps the mode it was made with; ours holds the
  // journal and cached content of the drive, so nobody else may read it.
  if (chmod(path.c_str(), 0700) != 0) {
    return Status::Error(path + ": " + std::strerror(errno));
  }
  return Status();
}

Status WriteFileAtomically(const std::string& dir, std::string_view name, std::string_view text) {
  auto d = OpenOsDir(dir, /*create=*/false);
  if (!d.ok()) return d.status();
  // The temporary file sits in the same directory so that the rename stays within one filesystem.
  // Truncating discards what an interrupted write may have left.
  std::string tmp = std::string(name) + ".new";
  auto f = (*d)->Open(tmp, OpenMode::kTruncate);
  if (!f.ok()) return f.status();
  RETURN_IF_ERROR((*f)->Write(text));
  // Synced before the rename, so that after a crash the name does not lead to content that never
  // reached the disk. A failure up to here returns with the old file untouched.
  RETURN_IF_ERROR((*f)->Sync());
  RETURN_IF_ERROR((*f)->Close());
  return (*d)->Rename(tmp, name);
}

}  // namespace vantrel::fuse
