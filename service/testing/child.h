// `vantrel-service serve` as a child process, for the tests and benchmarks
// that kill a service with SIGKILL.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace vantrel::service::testing {

// `vantrel-service serve` (the executable bin) on a free loopback port, on the
// data directory and, when meta is not empty, that --meta store; killed when
// destroyed. url() is empty when it did not start.
class Child {
 public:
  Child(const std::string& bin, const std::string& data, const std::string& meta) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {bin, "serve", "--listen", "127.0.0.1:0", "--data", data};
    if (!meta.empty()) args.insert(args.end(), {"--meta", meta});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The service says where it serves on its first line.
    FILE* err = ::fdopen(fds[0], "r");
    char line[4096];
    while (pid_ > 0 && std::fgets(line, sizeof line, err)) {
      std::string l = line;
      size_t at = l.find(" on http://");
      if (at != std::string::npos) {
        url_ = l.substr(at + 4);
        while (!url_.empty() && isspace(static_cast<unsigned char>(url_.back()))) url_.pop_back();
        break;
      }
    }
    err_ = err;
  }
  ~Child() {
    Kill();
    if (err_) std::fclose(err_);
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
  FILE* err_ = nullptr;
};

}  // namespace vantrel::service::testing
