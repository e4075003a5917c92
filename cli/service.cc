// vantrel service ...: the reference service's administration, over the
// local drive's data unless --data names another.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/paths.h"
#include "linux/fuse/mount_options.h"

namespace vantrel::cli {
namespace {

// vantrel-service beside this executable, else the one on PATH.
std::string ServiceBinary() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    for (const char* rel : {"vantrel-service", "../service/vantrel-service"}) {
      std::string p = dir + rel;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "vantrel-service";
}

int PassThrough(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ServiceBinary()};
  // The local drive's data unless the user named other data, on the command
  // line or the way vantrel-service itself reads it.
  bool hasData = false;
  for (const std::string& a : args) hasData |= a == "--data" || a.rfind("--data=", 0) == 0;
  if (const char* d = std::getenv("VANTREL_SERVICE_DATA"); d != nullptr && *d != '\0') hasData = true;
  if (!hasData) {
    auto data = fuse::DataRoot(Env());
    if (!data.ok()) return Fail(data.status().message());
    argv.push_back("--data");
    argv.push_back(*data + "/service");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  execvp(cargv[0], cargv.data());
  return Fail("cannot run " + argv[0] + ": " + std::strerror(errno));
}

void SetUp(CLI::App* cmd) {
  auto args = std::make_shared<std::vector<std::string>>();
  cmd->allow_extras();
  cmd->prefix_command();
  cmd->set_help_flag();  // --help goes to vantrel-service
  OnRun(cmd, [cmd, args] {
    *args = cmd->remaining();
    return PassThrough(*args);
  });
}

const Command kService("service",
                       "The service's administration (vantrel-service) over the local drive's "
                       "data, unless --data or $VANTREL_SERVICE_DATA names other data",
                       SetUp);

}  // namespace
}  // namespace vantrel::cli
