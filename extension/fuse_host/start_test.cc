#include "extension/fuse_host/start.h"

#include <gtest/gtest.h>

#include "extension/options.h"

namespace vantrel::fusehost {
namespace {

TEST(StartTest, TheCacheDirectoryIsTheVolumesMountsEntry) {
  struct Case {
    const char* dir;
    const char* base;  // null: refused
    const char* id;
  } cases[] = {
      {"/home/u/.cache/vantrel/mounts/default", "/home/u/.cache/vantrel", "default"},
      {"/c/mounts/one", "/c", "one"},
      {"/mounts/x", "", "x"},
      {"/c/mount/one", nullptr, nullptr},
      {"/c/mounts/", nullptr, nullptr},
      {"one", nullptr, nullptr},
      {"/c/xmounts/one", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto got = SplitCacheDir(c.dir);
    if (c.base == nullptr) {
      EXPECT_FALSE(got.ok()) << c.dir;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.dir << ": " << got.status().message();
    EXPECT_EQ(got->base, c.base) << c.dir;
    EXPECT_EQ(got->id, c.id) << c.dir;
  }
}

// What the volume reads back from the option strings is what the daemon
// was asked for; the volume's own parser is the judge.
TEST(StartTest, TheOptionsCarryTheMountsArgumentsToTheVolume) {
  drivecore::MountArgs a;
  a.server = "http://127.0.0.1:7070";
  a.token = "abc=def";
  a.label = "my laptop";
  a.cacheDir = "/c/mounts/second";
  a.cacheBytes = int64_t{512} << 20;
  auto o = TaskOptions(a);
  ASSERT_TRUE(o.ok()) << o.status().message();
  extension::MountOptions m = extension::parse(o->taskOptions);
  EXPECT_EQ(m["server"], a.server);
  EXPECT_EQ(m["token"], "abc=def");
  EXPECT_EQ(m["label"], "my laptop");
  EXPECT_EQ(*extension::mountId(m), "second");
  EXPECT_EQ(extension::cacheMiB(m), 512);

  a.label = "";  // the volume's default applies
  o = TaskOptions(a);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(extension::parse(o->taskOptions).count("label"), 0u);

  a.label = "a,b";  // the option form has no escape for a comma
  o = TaskOptions(a);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.status().message(), "the FSKit front end cannot take a label with a comma in it");
}

}  // namespace
}  // namespace vantrel::fusehost
