#pragma once
// The signature files and key settings the minisign parser must refuse, each
// with the failure it gives, made from a good signature file and a good public
// key file of the minisign tool. One table for both builds: the Linux unit
// test (tests/unit/minisign_test.cpp) and the Windows build under Wine
// (tests/windows/update/minisign_wine_test.cpp) check every case.
#include <string>
#include <vector>

namespace kvd::testing {

struct MinisignFailureCase {
  std::string text;  // a signature file, or a public key setting
  std::string failure;
};

// The lines of a file, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < file.size();) {
    const std::size_t nl = file.find('\n', start);
    lines.push_back(file.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Signature files made from good, a signature file whose four lines are lines.
inline std::vector<MinisignFailureCase> unreadable_signature_files(
    const std::string& good, const std::vector<std::string>& lines) {
  const auto join = [](std::vector<std::string> ls) {
    std::string out;
    for (auto& l : ls) out += l + "\n";
    return out;
  };
  const std::string not_a_file = "signature is not a minisign signature file";
  const std::string bad_line = "signature line is not a base64 minisign signature";
  std::string unknown_alg = lines[1];
  unknown_alg[1] = 'V';  // "RW" -> "RV": first bytes no longer "Ed"/"ED"
  return {
      {"", not_a_file},
      {good.substr(0, good.size() / 2), not_a_file},  // truncated
      {join({lines[0], lines[1], lines[2]}), not_a_file},
      {join({lines[1], lines[0], lines[2], lines[3]}), not_a_file},
      {join({lines[0], lines[1], "comment: x", lines[3]}), not_a_file},
      {join({lines[0], lines[1], lines[2], lines[3], "extra"}), not_a_file},
      {join({lines[0], lines[1].substr(0, 40), lines[2], lines[3]}), bad_line},
      {join({lines[0], lines[1] + "AAAA", lines[2], lines[3]}), bad_line},
      {join({lines[0], "!!" + lines[1].substr(2), lines[2], lines[3]}), bad_line},
      {join({lines[0], lines[1] + " ", lines[2], lines[3]}), bad_line},
      {join({lines[0], unknown_alg, lines[2], lines[3]}), "signature uses an unknown algorithm"},
      {join({lines[0], lines[1], lines[2], lines[3].substr(0, 80)}),
       "global signature line is not a base64 signature"},
  };
}

// Public key settings made from key_file, a public key file, with base64 the
// test's encoder.
template <class Base64>
std::vector<MinisignFailureCase> unreadable_key_settings(const std::string& key_file,
                                                         Base64 base64) {
  const std::string key_line = key_file.substr(key_file.find('\n') + 1, 56);
  return {
      {"not base64 at all!", "public key setting is not base64"},
      {key_file, "public key setting is not base64"},  // the file itself, not encoded
      {base64(key_line), "public key is not a minisign key file"},
      {base64("untrusted comment: k\n" + key_line.substr(0, 40) + "\n"),
       "public key line is not a base64 minisign key"},
      {base64("untrusted comment: k\n" + base64(std::string(42, 'x')) + "\n"),
       "public key is not an Ed25519 minisign key"},
  };
}

}  // namespace kvd::testing
