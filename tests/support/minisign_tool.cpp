/*
 * Drives the minisign command line tool to make real keys and signatures for tests. The
 * constructor generates a key pair in the given folder and keeps the public key file's text;
 * sign() then uses the secret key left on disk, so that file must outlive the calls.
 */
#include "minisign_tool.hpp"

#include <sodium.h>

#include "temp_dir.hpp"

namespace kvd::testing {

MinisignTool::MinisignTool(const std::string& folder, const std::string& name)
    : public_key_path_(folder + "/" + name + ".pub"),
      secret_key_path_(folder + "/" + name + ".key") {
  // -W makes a key without a password, so signing never stops at a prompt.
  run_or_throw("minisign -G -W -f -p '" + public_key_path_ + "' -s '" + secret_key_path_ + "'");
  public_key_file_ = read_file(public_key_path_);
}

std::string MinisignTool::public_key_base64() const { return base64(public_key_file_); }

std::string MinisignTool::sign(const std::string& file, Mode mode,
                               const std::string& trusted_comment) const {
  const std::string signature = file + ".minisig";
  run_or_throw(std::string("minisign -S") + (mode == Mode::Legacy ? " -l" : "") + " -s '" +
               secret_key_path_ + "' -m '" + file + "' -x '" + signature + "' -t '" +
               trusted_comment + "'");
  return read_file(signature);
}

std::string base64(const std::string& bytes) {
  // The length from libsodium counts the terminating NUL: 3 bytes give 5, cut to 4 below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace kvd::testing
