// Feeds arbitrary bytes to every reader of what the update server sends: the
// manifest, semantic versions, and minisign signature and key files (raw and
// base64), and runs verification on whatever parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/semantic_version.hpp"

namespace {

// A well-formed key that signed nothing: verification of fuzzed signatures
// against it must fail, never crash.
const kvd::MinisignPublicKey& fixed_key() {
  static const kvd::MinisignPublicKey key = [] {
    kvd::MinisignPublicKey k;
    for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<std::uint8_t>(i * 7);
    return k;
  }();
  return key;
}

void check_signature(const kvd::Result<kvd::MinisignSignature>& sig, std::string_view text) {
  if (!sig.ok()) return;
  kvd::MinisignPublicKey key = fixed_key();
  key.key_id = sig.value().key_id;  // get past the key id check to the Ed25519 one
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  if (kvd::verify_minisign(key, sig.value(), {data, text.size()}).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto manifest = kvd::parse_manifest(text);
  if (manifest.ok()) {
    (void)kvd::package_for(manifest.value(), "linux-x86_64");
    (void)kvd::parse_semantic_version(manifest.value().version);
  }

  if (const auto version = kvd::parse_semantic_version(text)) {
    // Ordering must be consistent with itself.
    if ((*version <=> *version) != 0) std::abort();
    const auto current = *kvd::parse_semantic_version("1.1.1");
    if ((*version < current) != (current > *version)) std::abort();
  }

  check_signature(kvd::parse_minisign_signature(text), text);
  check_signature(kvd::parse_minisign_signature_base64(text), text);
  (void)kvd::parse_minisign_public_key(text);
  (void)kvd::parse_minisign_public_key_base64(text);
  return 0;
}
