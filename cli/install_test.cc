// The install step: `cmake --install` puts both executables in PREFIX/bin,
// they run from there, and once that directory is on PATH the messages that
// suggest a command name it as the user types it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out;
};

Ran Sh(const std::string& cmd) {
  Ran r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Install, PutsBothCommandsOnThePathTheyAreNamedBy) {
  const fs::path prefix = fs::temp_directory_path() / ("vantrel-install-" + std::to_string(getpid()));
  fs::remove_all(prefix);
  // The installed executables are large (over 100 MiB with debug data): an
  // install that fails half-way on a full disk must not leave them behind.
  struct Gone {
    fs::path dir;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } gone{prefix};
  Ran inst = Sh(std::string("'") + CMAKE_COMMAND + "' --install '" + VANTREL_BUILD_DIR +
                 "' --prefix '" + prefix.string() + "'");
  ASSERT_EQ(inst.code, 0) << inst.out;
  const fs::path bin = prefix / "bin";
  ASSERT_TRUE(fs::exists(bin / "vantrel")) << inst.out;
  ASSERT_TRUE(fs::exists(bin / "vantrel-service")) << inst.out;

  const std::string env = "env XDG_CACHE_HOME='" + prefix.string() + "/cache' PATH='" +
                          bin.string() + ":/usr/bin:/bin' ";
  Ran version = Sh(env + "vantrel --version");
  EXPECT_EQ(version.code, 0) << version.out;
  EXPECT_EQ(version.out.rfind("vantrel ", 0), 0u) << version.out;
  // The installed vantrel finds the installed service beside it.
  Ran service = Sh(env + "vantrel service --help");
  EXPECT_EQ(service.code, 0) << service.out;
  EXPECT_NE(service.out.find("vantrel-service"), std::string::npos) << service.out;

  Ran onPath = Sh(env + "vantrel cache clear");
  EXPECT_NE(onPath.out.find("(see `vantrel cache list`)"), std::string::npos) << onPath.out;
  // Run by its path, from a PATH without it, it names itself by that path.
  Ran byPath = Sh("env XDG_CACHE_HOME='" + prefix.string() + "/cache' PATH=/usr/bin:/bin '" +
                   (bin / "vantrel").string() + "' cache clear");
  EXPECT_NE(byPath.out.find("(see `" + (bin / "vantrel").string() + " cache list`)"),
            std::string::npos)
      << byPath.out;
}

TEST(Install, UsageErrorsOfTheServiceExitTwo) {
  for (const char* args : {" service drive create", " service nope", " service serve --listen"}) {
    Ran r = Sh(std::string(VANTREL_BIN) + args);
    EXPECT_EQ(r.code, 2) << args << ": " << r.out;
  }
}

}  // namespace
