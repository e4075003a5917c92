// An S3-compatible store for tests: Ceph's radosgw on a one-node cluster in a
// temporary directory (service/testing/start-radosgw), started on first use
// by a test process and stopped when it ends. A start takes some seconds;
// every test of a process shares the one gateway, each in buckets of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "service/s3_objects.h"

#ifndef VANTREL_START_RADOSGW
#error "VANTREL_START_RADOSGW names the start script"
#endif

namespace vantrel::service::testing {

class RadosGw {
 public:
  std::string endpoint, accessKey, secretKey, region;
  std::string failure;  // why it did not start; empty when it runs

  // The process's gateway, started on the first call.
  static RadosGw& Shared() {
    static RadosGw* gw = [] {
      auto* g = new RadosGw;
      g->Start();
      ::testing::AddGlobalTestEnvironment(new Stopper(g));
      return g;
    }();
    return *gw;
  }

  // A store in a new bucket of the gateway.
  std::shared_ptr<S3Objects> Store(const std::string& bucket, const std::string& prefix = "") {
    S3Config c;
    c.endpoint = endpoint;
    c.bucket = bucket;
    c.prefix = prefix;
    c.region = region;
    c.creds = {accessKey, secretKey, ""};
    auto s = S3Objects::OpenMakingBucket(c);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? *s : nullptr;
  }

  void Stop() {
    if (dir_.empty()) return;
    std::string cmd = std::string("'") + VANTREL_START_RADOSGW + "' --stop '" + dir_ + "/c' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

 private:
  class Stopper : public ::testing::Environment {
   public:
    explicit Stopper(RadosGw* g) : g_(g) {}
    void TearDown() override { g_->Stop(); }

   private:
    RadosGw* g_;
  };

  void Start() {
    std::string t = (std::filesystem::temp_directory_path() / "vantrel-rgw-XXXXXX").string();
    if (!mkdtemp(t.data())) {
      failure = "no temporary directory";
      return;
    }
    dir_ = t;
    std::string cmd = std::string("'") + VANTREL_START_RADOSGW + "' '" + dir_ + "/c' " + std::to_string(getpid()) + " >'" + dir_ +
                      "/start.log' 2>&1";
    int rc = std::system(cmd.c_str());
    std::map<std::string, std::string> env;
    std::ifstream in(dir_ + "/c/env");
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (rc != 0 || env["S3_ENDPOINT"].empty()) {
      std::ifstream log(dir_ + "/start.log");
      failure = "radosgw did not start (scripts/setup installs Ceph): " +
                std::string(std::istreambuf_iterator<char>(log), {});
      return;
    }
    endpoint = env["S3_ENDPOINT"];
    accessKey = env["S3_ACCESS_KEY"];
    secretKey = env["S3_SECRET_KEY"];
    region = env["S3_REGION"];
  }

  std::string dir_;
};

}  // namespace vantrel::service::testing
