/*
 * Builds two independent certificate authorities and one server certificate by running openssl,
 * with all files placed in the caller's folder. The order matters: the first CA must exist before
 * it can sign the server's request. A failing command throws from run_or_throw, so no half-filled
 * TestPki is returned.
 */
#include "test_pki.hpp"

#include "temp_dir.hpp"

namespace kvd::testing {
namespace {

// The leading space lets this follow a subcommand directly; -nodes leaves the key unencrypted, so
// openssl asks for no passphrase.
const std::string EC_KEY = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

void make_ca(const std::string& key, const std::string& cert, const std::string& name) {
  run_or_throw("openssl req -x509" + EC_KEY + " -keyout '" + key + "' -out '" + cert +
               "' -days 2 -subj '/CN=" + name +
               "' -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign");
}

}  // namespace

TestPki make_test_pki(const std::string& folder) {
  TestPki pki;
  const std::string ca_key = folder + "/ca.key";
  pki.ca_file = folder + "/ca.pem";
  make_ca(ca_key, pki.ca_file, "Korvanda Test CA");
  pki.stranger_ca_file = folder + "/stranger-ca.pem";
  make_ca(folder + "/stranger-ca.key", pki.stranger_ca_file, "Stranger Test CA");

  pki.server_key_file = folder + "/server.key";
  pki.server_cert_file = folder + "/server.pem";
  const std::string csr = folder + "/server.csr";
  const std::string ext = folder + "/server.ext";
  // The signing step takes its extensions from this file, and a client connecting by address needs
  // the IP entry.
  write_file(ext,
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "extendedKeyUsage=serverAuth\n");
  run_or_throw("openssl req" + EC_KEY + " -keyout '" + pki.server_key_file + "' -out '" + csr +
               "' -subj /CN=127.0.0.1");
  run_or_throw("openssl x509 -req -in '" + csr + "' -CA '" + pki.ca_file + "' -CAkey '" + ca_key +
               "' -CAcreateserial -out '" + pki.server_cert_file + "' -days 2 -extfile '" + ext +
               "'");
  return pki;
}

}  // namespace kvd::testing
