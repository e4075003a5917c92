#include "extension/resource_claim.h"

#include <gtest/gtest.h>

namespace vantrel::extension {
namespace {

TEST(Ours, SchemeInAnyCase) {
  struct Case {
    const char* url;
    bool claimed;
  } cases[] = {
      {"vantvolume://drive", true},
      {"VANTVOLUME://drive", true},
      {"VantVolume:x", true},
      {"vantvolume:", true},
      {"vantvolumes://drive", false},
      {"vantvolume2://drive", false},
      {"vantvolum://drive", false},
      {"file:///Users/me", false},
      {"//drive/path", false},
      {"drive", false},
      {"", false},
      {":vantvolume", false},
  };
  for (const Case& c : cases) {
    auto r = std::make_shared<fskit::FSGenericURLResource>(fskit::URL(c.url));
    auto got = ours(r);
    EXPECT_EQ(got.has_value(), c.claimed) << c.url;
    if (got) {
      EXPECT_EQ(got->absoluteString(), c.url);
    }
  }
  EXPECT_FALSE(ours(std::make_shared<fskit::FSResource>())) << "not a URL resource";
  EXPECT_FALSE(ours(nullptr));
}

TEST(LoggableURL, DropsWhatMayHoldSecrets) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"vantvolume://host/drive", "vantvolume://host/drive"},
      {"vantvolume://user:secret@host/drive", "vantvolume://host/drive"},
      {"vantvolume://tok@host", "vantvolume://host"},
      {"vantvolume://host/drive?token=abc", "vantvolume://host/drive"},
      {"vantvolume://host/d#frag", "vantvolume://host/d"},
      {"vantvolume://host/a@b", "vantvolume://host/a@b"},  // an "@" in the path stays
      {"vantvolume:opaque", "vantvolume:opaque"},
  };
  for (const Case& c : cases) EXPECT_EQ(loggableURL(fskit::URL(c.url)), c.want) << c.url;
}

}  // namespace
}  // namespace vantrel::extension
