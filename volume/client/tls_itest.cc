// A mount of the reference service over HTTPS, its certificate made by a
// certificate authority of the test's own (made with the openssl command):
// trusted through Config::CAFile or $CURL_CA_BUNDLE, refused without.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "service/testing/fixture.h"
#include "service/testing/test_ca.h"
#include "volume/client/fs.h"

namespace vantrel::client {
namespace {

namespace fs = std::filesystem;

// Tune makes the authority and puts the certificate and key into the service's options;
// MakeTestCA's answer waits in made_ until SetUp has run the base and can assert on it.
class TlsMount : public service::testing::ServiceFixture {
 protected:
  void Tune(service::Options& o) override {
    tls_ = dir_ + "/tls";
    fs::create_directories(tls_);
    made_ = service::testing::MakeTestCA(tls_);
    o.certFile = tls_ + "/cert.pem";
    o.keyFile = tls_ + "/key.pem";
  }
  void SetUp() override {
    // A bundle inherited from the environment could change which authorities the first case
    // trusts.
    unsetenv("CURL_CA_BUNDLE");
    ServiceFixture::SetUp();
    ASSERT_EQ(made_, "") << "the test CA could not be made";
    // rfind from position 0 can match only at the start, so this tests for the prefix.
    ASSERT_EQ(svc_->url().rfind("https://127.0.0.1:", 0), 0u) << svc_->url();
  }
  void TearDown() override {
    unsetenv("CURL_CA_BUNDLE");
    ServiceFixture::TearDown();
  }

  Config Conf(const std::string& caFile) {
    Config c;
    c.Server = svc_->url();
    c.Token = token_;
    c.Label = "tls";
    // Each config gets a new directory, cache-0, cache-1 and so on, so no case finds what an
    // earlier mount left.
    c.CacheDir = dir_ + "/cache-" + std::to_string(n_++);
    c.CacheMax = int64_t{64} << 20;
    c.CAFile = caFile;
    fs::create_directories(c.CacheDir);
    return c;
  }

  std::string tls_, made_;
  int n_ = 0;
};

TEST_F(TlsMount, TrustsTheServiceThroughItsCAFileOrTheCurlVariable) {
  struct Case {
    const char* what;
    bool caFile;
    bool env;
    bool starts;
  } cases[] = {
      {"no CA named: the system's store knows no such authority", false, false, false},
      {"--ca-file", true, false, true},
      {"CURL_CA_BUNDLE", false, true, true},
  };
  for (const Case& c : cases) {
    if (c.env) setenv("CURL_CA_BUNDLE", (tls_ + "/ca.pem").c_str(), 1);
    auto m = FS::New(Conf(c.caFile ? tls_ + "/ca.pem" : ""));
    // Cleared before the ASSERT can leave the body, so the variable set for one case does not
    // reach the next.
    unsetenv("CURL_CA_BUNDLE");
    ASSERT_EQ(m.ok(), c.starts) << c.what << ": " << (m.ok() ? "started" : m.status().message());
    if (!m.ok()) {
      // The refusal has to mention the certificate, since a mount that failed to start for another
      // reason would prove nothing about trust.
      EXPECT_NE(m.status().message().find("certificate"), std::string::npos)
          << c.what << ": " << m.status().message();
      continue;
    }
    EXPECT_EQ((*m)->status().Drive, "home") << c.what;
    (*m)->Close();
  }
}

}  // namespace
}  // namespace vantrel::client
