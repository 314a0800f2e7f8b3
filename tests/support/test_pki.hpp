#pragma once

#include <string>

namespace kvd::testing {

// Certificates made with the openssl tool for a test: a CA, a server
// certificate it signed for 127.0.0.1 and localhost, and a second CA that
// signed nothing of the server's (a client trusting only it must refuse the
// server).
struct TestPki {
  std::string ca_file;
  std::string server_cert_file;
  std::string server_key_file;
  std::string stranger_ca_file;
};

TestPki make_test_pki(const std::string& folder);

}  // namespace kvd::testing
