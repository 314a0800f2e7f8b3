#pragma once

// What run_update_tests.sh made for this run: the fixture folder (keys,
// signatures, packages, CA files) and the address of the HTTPS server.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kvd::testing {

inline std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run these tests through " +
                             "run_update_tests.sh");
  }
  return value;
}

// A file of the fixture folder, by name.
inline std::string fixture(const std::string& name) {
  return required_env("KVD_UPDATE_FIXTURE") + "\\" + name;
}

// An address on the test server ("https://localhost:8443" + path).
inline std::string served(const std::string& path) {
  return required_env("KVD_UPDATE_SERVER") + path;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string base64(const std::string& bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kvd::testing
