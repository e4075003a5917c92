/*
 * Looks variables up afresh at each call, and makes paths absolute by text alone, so they need not
 * exist.
 */
#include "cli/paths.h"

#include <cstdlib>
#include <filesystem>

namespace vantrel::cli {

fuse::Getenv Env() {
  return [](const char* name) { return std::getenv(name); };
}

std::string AbsolutePath(const std::string& path) {
  std::string p = std::filesystem::absolute(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace vantrel::cli
