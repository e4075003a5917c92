#include "linux/fuse/mount_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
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
