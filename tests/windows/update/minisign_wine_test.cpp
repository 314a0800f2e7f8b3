// The minisign verifier under Wine, with keys and signatures that the minisign
// tool made on the Linux side (run_update_tests.sh): the same verdicts as on
// Linux, through the MinGW build of libsodium.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "minisign_cases.hpp"
#include "update/minisign.hpp"

namespace kvd {
namespace {

using testing::base64;
using testing::fixture;
using testing::read_bytes;

// The span only borrows the string's memory, so the string must outlive every use of it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads the package and its signatures afresh for each test, so a test may alter its copies
// freely. The helpers parse and verify, leaving each test to choose the key, signature text and
// data.
class MinisignUnderWine : public ::testing::Test {
 protected:
  // The parser takes the whole key file encoded in base64, so the text is encoded first. A failed
  // parse is reported and replaced by an empty key, because reading the value of a failed result
  // must be avoided.
  MinisignPublicKey key(const std::string& name) {
    auto parsed = parse_minisign_public_key_base64(base64(read_bytes(fixture(name))));
    EXPECT_TRUE(parsed.ok()) << parsed.failure().description;
    return parsed.ok() ? parsed.value() : MinisignPublicKey{};
  }
  // Takes the text itself, not a fixture name, so that tests can pass altered signatures.
  MinisignSignature signature(const std::string& file_text) {
    auto parsed = parse_minisign_signature_base64(base64(file_text));
    EXPECT_TRUE(parsed.ok()) << parsed.failure().description;
    return parsed.ok() ? parsed.value() : MinisignSignature{};
  }
  Result<void> verify(const std::string& key_name, const std::string& signature_text,
                      const std::string& data) {
    return verify_minisign(key(key_name), signature(signature_text), bytes_of(data));
  }

  std::string package = read_bytes(fixture("package.exe"));
  std::string prehashed = read_bytes(fixture("package.sig"));
  std::string legacy = read_bytes(fixture("package.legacy.sig"));
  std::string by_stranger = read_bytes(fixture("package.stranger.sig"));
};

TEST_F(MinisignUnderWine, AcceptsThePackageItsKeySignedInBothAlgorithms) {
  // Pairs each signature with the algorithm flag it must parse to, so a verdict reached under the
  // wrong algorithm would be noticed.
  for (const auto& [file, is_prehashed] : {std::pair{prehashed, true}, std::pair{legacy, false}}) {
    const MinisignSignature sig = signature(file);
    EXPECT_EQ(sig.prehashed, is_prehashed);
    EXPECT_EQ(sig.trusted_comment, "korvanda test build");
    const auto failure = verify("publisher.pub", file, package);
    EXPECT_TRUE(failure.ok()) << failure.failure().description;
  }
}

TEST_F(MinisignUnderWine, RefusesWhatTheKeyDidNotSign) {
  std::string flipped = package;
  // Changes a single bit of the sixth byte and keeps the length, so only the content differs.
  flipped[5] ^= 0x01;
  std::string altered_comment = prehashed;
  // Only the case of eight letters changes, so the text keeps its length and layout. If the
  // comment were not found, replace would throw.
  altered_comment.replace(altered_comment.find("korvanda test build"), 8, "KORVANDA");
  // Another key wearing the configured key's id: only the Ed25519 check can tell.
  MinisignSignature impostor = signature(by_stranger);
  impostor.key_id = key("publisher.pub").key_id;

  // Each result is computed while the list is built; the loop at the end only compares texts.
  struct Case {
    std::string name;
    Result<void> failure;
    std::string expected;
  };
  const std::string mismatch = "signature does not match the package";
  std::vector<Case> cases = {
      {"another key", verify("publisher.pub", by_stranger, package),
       "signature was made by key " + key_id_text(key("stranger.pub").key_id) +
           ", not by the configured key " + key_id_text(key("publisher.pub").key_id)},
      {"impostor key id", verify_minisign(key("publisher.pub"), impostor, bytes_of(package)),
       mismatch},
      {"altered trusted comment", verify("publisher.pub", altered_comment, package),
       "signature's trusted comment has been altered"},
  };
  // Two signatures times three damaged packages give six cases: one bit changed, one byte added at
  // the end, and the first byte removed.
  for (const auto& file : {prehashed, legacy}) {
    for (const std::string& data : {flipped, package + "\n", package.substr(1)}) {
      cases.push_back({"tampered package", verify("publisher.pub", file, data), mismatch});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be fatal, since the next line reads the failure, which an accepted signature does not
    // have.
    ASSERT_FALSE(c.failure.ok());
    EXPECT_EQ(c.failure.failure().description, c.expected);
  }
}

TEST_F(MinisignUnderWine, ToleratesWindowsLineEndings) {
  std::string crlf;
  // Turns each line feed into a carriage return and line feed, leaving other characters alone; the
  // package itself is not touched.
  for (char c : prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto failure = verify("publisher.pub", crlf, package);
  EXPECT_TRUE(failure.ok()) << failure.failure().description;
}

TEST_F(MinisignUnderWine, RefusesSignatureAndKeyTextsItCannotRead) {
  const std::vector<std::string> lines = testing::lines_of(prehashed);
  // The broken variants below are made from these four lines, so a fixture of another shape ends
  // the test here.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& c : testing::unreadable_signature_files(prehashed, lines)) {
    // Parses the plain text directly, without the base64 layer that the fixture's helper adds.
    const auto sig = parse_minisign_signature(c.text);
    ASSERT_FALSE(sig.ok()) << c.text;
    EXPECT_EQ(sig.failure().description, c.failure) << c.text;
  }

  const std::string key_file = read_bytes(fixture("publisher.pub"));
  // These texts go to the base64 parser as they are; the encoder is handed to the case builder
  // instead.
  for (const auto& c : testing::unreadable_key_settings(key_file, base64)) {
    const auto key = parse_minisign_public_key_base64(c.text);
    ASSERT_FALSE(key.ok()) << c.text;
    EXPECT_EQ(key.failure().description, c.failure) << c.text;
  }
}

}  // namespace
}  // namespace kvd
