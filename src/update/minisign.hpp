#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kvd {

// Readers and the verifier for the minisign signing scheme (Ed25519; the
// package either signed directly, "Ed", or through its BLAKE2b-512 hash, "ED").
// Every input is untrusted text: sizes are fixed by the scheme and checked,
// nothing is read past what was decoded.

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512(package)
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;                      // without its "trusted comment: " label
  std::array<std::uint8_t, 64> global_signature{};  // covers signature + trusted_comment
};

// The two-line public key file ("untrusted comment: ..." then the base64 key).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view key_file);
// The same file, base64-encoded as one line: the form the build setting holds.
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view encoded);

// The four-line signature file (untrusted comment, signature, trusted comment,
// global signature).
Result<MinisignSignature> parse_minisign_signature(std::string_view signature_file);
// The same file, base64-encoded: the form a manifest carries.
Result<MinisignSignature> parse_minisign_signature_base64(std::string_view encoded);

// Checks that the signature was made by key over data, and that its trusted
// comment is the one the signer wrote. Empty when all of that holds.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const MinisignKeyId& id);

}  // namespace kvd
