/*
 * Turns minisign key and signature text into fixed-size binary fields, then checks a package
 * against them. Each parser splits its text into lines, tests the line count and labels, decodes
 * the base64 and tests the exact decoded length before copying any field. The base64 variants only
 * unwrap one outer layer and hand over to the plain parsers. Verification takes the parsed
 * structs, compares key ids, checks the package signature and last the signature over the trusted
 * comment. Every failure comes back as a Failure with its reason.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace kvd {
namespace {

constexpr std::string_view UNTRUSTED_LABEL = "untrusted comment: ";
constexpr std::string_view TRUSTED_LABEL = "trusted comment: ";
// Both decoded blobs start with a two-byte algorithm mark and the eight-byte key id, so the key or
// signature itself begins at offset 10.
constexpr std::size_t PUBLIC_KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;
constexpr std::size_t GLOBAL_SIGNATURE_BYTES = 64;

void ensure_sodium() {
  // Thread-safe and idempotent; it fails only when no entropy source exists,
  // which verification does not need.
  if (sodium_init() < 0) return;
}

// Strict base64 (standard alphabet, padded); nullopt on any stray character.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  ensure_sodium();
  // Rounded up so that a last incomplete group of four still has room: 100 characters give 78
  // bytes, enough for the 74 of a signature.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, the decoder can stop early at a foreign character and still
  // report success. Comparing end with the end of the text is what rejects such leftovers.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's lines without their "\n" or "\r\n" endings; trailing empty
// lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. Empty lines in the middle are kept, so
  // they count towards the exact line totals the parsers demand.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// N comes from the destination array and nothing is checked here: the caller must already know
// that from holds at least offset + N bytes.
template <std::size_t N>
void copy_out(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from,
              std::size_t offset) {
  std::memcpy(to.data(), from.data() + offset, N);
}

}  // namespace

std::string key_id_text(const MinisignKeyId& id) {
  // The id is a little-endian 64-bit number; minisign prints it in upper-case
  // hex without leading zeros, so a key file's comment and our messages agree.
  std::uint64_t value = 0;
  // Walks from the last byte to the first, so bytes 01 02 followed by six zeros become 0x0201 and
  // print as "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) value = (value << 8) | *it;
  // Sixteen hex digits for 64 bits, plus the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view key_file) {
  const auto lines = lines_of(key_file);
  if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_LABEL)) {
    return Failure{"public key is not a minisign key file"};
  }
  const auto blob = decode_base64(lines[1]);
  if (!blob || blob->size() != PUBLIC_KEY_BYTES) {
    return Failure{"public key line is not a base64 minisign key"};
  }
  // Keys carry only the "Ed" mark; the prehashed form "ED" exists for signatures alone.
  if ((*blob)[0] != 'E' || (*blob)[1] != 'd') {
    return Failure{"public key is not an Ed25519 minisign key"};
  }
  MinisignPublicKey key;
  copy_out(key.key_id, *blob, 2);
  copy_out(key.key, *blob, 10);
  return key;
}

Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view encoded) {
  const auto file = decode_base64(encoded);
  if (!file) return Failure{"public key setting is not base64"};
  // The decoded text is a temporary that lives until the parser returns, which is long enough
  // since the result holds copies and no views.
  return parse_minisign_public_key(as_text(*file));
}

Result<MinisignSignature> parse_minisign_signature(std::string_view signature_file) {
  const auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_LABEL) ||
      !lines[2].starts_with(TRUSTED_LABEL)) {
    return Failure{"signature is not a minisign signature file"};
  }
  const auto blob = decode_base64(lines[1]);
  if (!blob || blob->size() != SIGNATURE_BYTES) {
    return Failure{"signature line is not a base64 minisign signature"};
  }
  MinisignSignature sig;
  // The case of the second letter alone decides whether the package or its hash was signed.
  if ((*blob)[0] == 'E' && (*blob)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*blob)[0] == 'E' && (*blob)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return Failure{"signature uses an unknown algorithm"};
  }
  copy_out(sig.key_id, *blob, 2);
  copy_out(sig.signature, *blob, 10);

  // The comment is kept byte for byte after its label, because verification feeds exactly these
  // bytes to the global signature check.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED_LABEL.size()));
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != GLOBAL_SIGNATURE_BYTES) {
    return Failure{"global signature line is not a base64 signature"};
  }
  copy_out(sig.global_signature, *global, 0);
  return sig;
}

Result<MinisignSignature> parse_minisign_signature_base64(std::string_view encoded) {
  const auto file = decode_base64(encoded);
  if (!file) return Failure{"signature is not base64"};
  return parse_minisign_signature(as_text(*file));
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
  ensure_sodium();
  // Comparing ids first lets a package signed with another key be reported by both ids instead of
  // as a plain mismatch.
  if (signature.key_id != key.key_id) {
    return Failure{"signature was made by key " + key_id_text(signature.key_id) +
                   ", not by the configured key " + key_id_text(key.key_id)};
  }

  int verdict = 0;
  // In the prehashed form the signed message is the 64-byte unkeyed hash, not the package, so the
  // two branches cannot stand in for each other.
  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    verdict = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                          key.key.data());
  } else {
    verdict = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                          key.key.data());
  }
  if (verdict != 0) return Failure{"signature does not match the package"};

  // The global signature covers the 64 raw signature bytes followed directly by the comment,
  // without label or line ending. This ties the comment to this one package signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return Failure{"signature's trusted comment has been altered"};
  }
  return {};
}

}  // namespace kvd
