// A certificate authority of a test's own and a certificate for 127.0.0.1
// that it signed, made with the openssl command, for the service serving
// HTTPS on loopback.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace vantrel::service::testing {

// Writes ca.pem, cert.pem and key.pem (and the files openssl needs on the
// way) into the existing directory dir. Empty when it worked, else the
// command that failed.
inline std::string MakeTestCA(const std::string& dir) {
  std::ofstream(dir + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmds[] = {
      "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=vantrel-test-ca",
      "openssl req " + ec + " -keyout key.pem -out cert.csr -subj /CN=127.0.0.1",
      "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem "
      "-days 2 -extfile san.ext",
  };
  for (const std::string& c : cmds) {
    if (std::system(("cd '" + dir + "' && " + c + " >/dev/null 2>&1").c_str()) != 0) return c;
  }
  return "";
}

}  // namespace vantrel::service::testing
