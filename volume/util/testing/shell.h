// Runs a shell command line for tests of the executables and keeps what it
// printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vantrel::testing {

struct Ran {
  int code = -1;       // the exit status, -1 when it did not exit
  std::string output;  // standard output and error
};

inline Ran Sh(const std::string& cmd) {
  Ran r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace vantrel::testing
