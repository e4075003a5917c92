#include "cli/paths.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace vantrel::cli {

fuse::Getenv Env() {
  return [](const char* name) { return std::getenv(name); };
}

std::string AbsolutePath(const std::string& path) {
  std::string p = std::filesystem::absolute(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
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
    if (!std::filesystem::exists(found, ec)) continue;
    // The first on PATH is what the user's shell runs.
    return std::filesystem::equivalent(found, self, ec) ? "vantrel" : self.string();
  }
  return self.string();
}

}  // namespace vantrel::cli
