#include "linux/fuse/mount_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace vantrel::fuse {
namespace {

TEST(CheckId, RefusesEveryValueThatIsNotOneComponent) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"default", true},
      {"work-2", true},
      {"...", true},
      {".hidden", true},
      {std::string(255, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"../../..", false},
      {"a/b", false},
      {"/", false},
      {"a/", false},
      {std::string("a\0b", 3), false},
      {std::string(256, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckId(c.id).ok(), c.ok) << "id \"" << c.id << "\"";
  }
  EXPECT_NE(CheckId("a/b").message().find("\"/\""), std::string::npos);
}

TEST(CheckLabel, RefusesEmptyLongAndControlCharacters) {
  EXPECT_TRUE(CheckLabel("laptop of Ana").ok());
  EXPECT_FALSE(CheckLabel("").ok());
  EXPECT_FALSE(CheckLabel(std::string(256, 'x')).ok());
  EXPECT_FALSE(CheckLabel("two\nlines").ok());
  EXPECT_TRUE(CheckLabel(DefaultLabel()).ok());
}

Getenv Env(std::map<std::string, std::string> vars) {
  auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [held](const char* k) -> const char* {
    auto it = held->find(k);
    return it == held->end() ? nullptr : it->second.c_str();
  };
}

TEST(CacheDirFor, FollowsTheXdgRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"XDG_CACHE_HOME", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/c/vantrel/mounts/work"},
      {"HOME only", {{"HOME", "/h"}}, "/h/.cache/vantrel/mounts/work"},
      {"relative XDG is ignored", {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}},
       "/h/.cache/vantrel/mounts/work"},
      {"nothing absolute", {{"HOME", "h"}}, ""},
  };
  for (const Case& c : cases) {
    auto got = CacheDirFor(Env(c.env), "work");
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  EXPECT_FALSE(CacheDirFor(Env({{"HOME", "/h"}}), "..").ok());
  auto data = DataRoot(Env({{"HOME", "/h"}}));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "/h/.local/share/vantrel");
}

TEST(MakePrivateDir, MakesTheDirectoryOwnerOnly) {
  auto base = std::filesystem::temp_directory_path() /
              ("vantrel-private-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  std::string path = (base / "vantrel" / "mounts" / "x").string();
  ASSERT_TRUE(MakePrivateDir(path).ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // An existing directory with a looser mode is tightened.
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateDir(path).ok());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(WriteFileAtomically(path, "mount-error", "bad token").ok());
  ASSERT_TRUE(WriteFileAtomically(path, "mount-error", "service unreachable").ok());
  EXPECT_FALSE(std::filesystem::exists(path + "/mount-error.new"));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace vantrel::fuse

namespace vantrel::fuse {
namespace {

TEST(ParseCacheSize, TakesBinaryUnitsAndPlainMiBAndRefusesTooSmall) {
  constexpr int64_t MiB = int64_t{1} << 20;
  struct Case {
    const char* text;
    int64_t bytes;  // 0: refused
  } cases[] = {
      {"2048", 2048 * MiB},      {"2G", 2048 * MiB},       {"2g", 2048 * MiB},
      {"2GiB", 2048 * MiB},      {"2GB", 2048 * MiB},      {"512M", 512 * MiB},
      {"64M", 64 * MiB},         {"65536K", 64 * MiB},     {"1T", 1024 * 1024 * MiB},
      {"67108864B", 64 * MiB},
      // Below four blocks: a cache that would keep its blocks in memory.
      {"10", 0},                 {"0", 0},                 {"63M", 0},
      {"67108863B", 0},
      // Not sizes.
      {"", 0},                   {"2x", 0},                {"-1", 0},
      {"1.5G", 0},               {" 2G", 0},               {"2 G", 0},
      {"2GiBs", 0},              {"9999999999999999T", 0}, {"99999999T", 0},
  };
  for (const Case& c : cases) {
    auto r = ParseCacheSize(c.text);
    EXPECT_EQ(r.ok() ? *r : 0, c.bytes) << "\"" << c.text << "\"";
  }
  EXPECT_NE(ParseCacheSize("10").status().message().find("at least 64 MiB"), std::string::npos);
  EXPECT_NE(ParseCacheSize("2x").status().message().find("as in 2G"), std::string::npos);
}

TEST(HumanBytes, ShowsOneDecimalOnlyWhenItIsNotZero) {
  EXPECT_EQ(HumanBytes(0), "0 B");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(int64_t{64} << 20), "64 MiB");
  EXPECT_EQ(HumanBytes(int64_t{3} << 29), "1.5 GiB");
}

TEST(CheckServer, PlainHttpOnlyToLoopbackUnlessAskedFor) {
  struct Case {
    const char* server;
    bool insecure;
    bool ok;
  } cases[] = {
      {"https://drive.example.com", false, true},
      {"https://10.0.0.5:7070/base", false, true},
      {"http://127.0.0.1:7070", false, true},
      {"http://127.9.8.7:7070", false, true},
      {"http://localhost:7070", false, true},
      {"http://LOCALHOST", false, true},
      {"http://[::1]:7070", false, true},
      {"http://10.0.0.5:7070", false, false},
      {"http://drive.example.com", false, false},
      {"http://128.0.0.1", false, false},
      {"http://127.0.0.1.example.com", false, false},
      // User information is no host.
      {"http://127.0.0.1@drive.example.com:7070", false, false},
      {"http://[::2]:7070", false, false},
      {"http://10.0.0.5:7070", true, true},
      {"ftp://127.0.0.1", true, false},
      {"drive.example.com", false, false},
      // Several instances: each address is checked.
      {"https://a.example:7070,https://b.example:7070", false, true},
      {"http://127.0.0.1:7070, http://127.0.0.1:7071", false, true},
      {"https://a.example:7070,http://b.example:7070", false, false},
      {"https://a.example:7070,", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckServer(c.server, c.insecure).ok(), c.ok)
        << c.server << (c.insecure ? " --insecure-http" : "");
  }
  std::string msg = CheckServer("http://10.0.0.5:7070", false).message();
  EXPECT_NE(msg.find("--insecure-http"), std::string::npos) << msg;
  EXPECT_NE(msg.find("https://"), std::string::npos) << msg;
}

TEST(TokenFileWarning, WarnsWhenOthersMayReadOrChangeTheFile) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("vantrel-token-" + std::to_string(getpid())))
                         .string();
  std::ofstream(path) << "t0ken\n";
  struct Case {
    mode_t mode;
    bool warns;
  } cases[] = {{0600, false}, {0400, false}, {0700, false},
               {0644, true},  {0640, true},  {0620, true}, {0604, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::string w = TokenFileWarning(path);
    EXPECT_EQ(!w.empty(), c.warns) << std::oct << c.mode << ": " << w;
    if (c.warns) {
      EXPECT_NE(w.find("chmod 600 " + path), std::string::npos) << w;
    }
  }
  std::filesystem::remove(path);
  EXPECT_EQ(TokenFileWarning(path), "");  // a missing file is said elsewhere
}

}  // namespace
}  // namespace vantrel::fuse
