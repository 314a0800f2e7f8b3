#pragma once

#include <string>

namespace kvd::testing {

// A key pair made by the minisign tool (Debian package "minisign"), with no
// password, kept in a folder the caller owns.
class MinisignTool {
 public:
  MinisignTool(const std::string& folder, const std::string& name);

  // The public key file, and that file base64-encoded on one line (152 chars, or 148
  // when the key id has leading zero digits, which minisign leaves out).
  const std::string& public_key_file() const { return public_key_file_; }
  std::string public_key_base64() const;

  enum class Mode { Prehashed, Legacy };
  // Signs the file; returns the signature file's text.
  std::string sign(const std::string& file, Mode mode = Mode::Prehashed,
                   const std::string& trusted_comment = "korvanda test build") const;

 private:
  std::string public_key_path_;
  std::string secret_key_path_;
  std::string public_key_file_;
};

std::string base64(const std::string& bytes);

}  // namespace kvd::testing
