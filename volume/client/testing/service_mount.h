// Mount objects of the drive of a reference service started in process (the
// integration tests' fixture): each mount's cache is a directory of its own
// under the fixture's temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "service/testing/fixture.h"
#include "volume/client/fs.h"
#include "volume/util/testing/sized_dir.h"

namespace vantrel::client::testing {

class ServiceMountFixture : public service::testing::ServiceFixture {
 protected:
  // The config of a mount of the fixture's drive with its cache in
  // <temporary directory>/<cache>, on a disk with room to spare whatever the
  // machine's disk has free; the test sets what it tunes.
  Config MountConfig(const std::string& cache, const std::string& label = "desk") {
    Config c;
    c.Server = svc_->url();
    c.Token = token_;
    c.Label = label;
    c.CacheDir = dir_ + "/" + cache;
    c.Disk = [](const std::string& d) { return vantrel::testing::OpenRoomyDir(d, true); };
    std::filesystem::create_directories(c.CacheDir);
    return c;
  }

  // A started mount, or null (and a failure of the test) when New refused.
  static std::unique_ptr<FS> Start(Config c) {
    auto m = FS::New(std::move(c));
    EXPECT_TRUE(m.ok()) << m.status().message();
    return m.ok() ? std::move(*m) : nullptr;
  }
};

}  // namespace vantrel::client::testing
