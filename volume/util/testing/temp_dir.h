// Temporary files and directories for tests and benchmarks, made under the
// system's temporary directory ($TMPDIR, else /tmp) so that a machine whose
// /tmp is small or elsewhere can point them at room of its own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::testing {

// "<temporary directory>/<prefix>-XXXXXX", for mkdtemp or mkstemp.
inline std::string TempTemplate(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return (base / (std::string(prefix) + "-XXXXXX")).string();
}

// A fresh directory of its own; empty when none could be made.
inline std::string MakeTempDir(std::string_view prefix) {
  std::string t = TempTemplate(prefix);
  return ::mkdtemp(t.data()) != nullptr ? t : std::string();
}

}  // namespace vantrel::testing
