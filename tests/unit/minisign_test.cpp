/*
 * Checks reading of minisign public keys and signatures, and verification of a package against
 * them. The fixture writes a small package to a temporary folder and has two key pairs, one for
 * the configured key and one for a foreign signer. A test signs the package file, passes the
 * signature text through base64 and the parser, then verifies it against the package bytes held in
 * memory. Tests that expect a refusal alter one thing on that path and compare the exact failure
 * text, so a refusal for another reason does not pass.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minisign_cases.hpp"
#include "minisign_tool.hpp"
#include "temp_dir.hpp"

namespace kvd {
namespace {

using testing::base64;
using testing::MinisignTool;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The span only points into the string, so the string has to outlive it; callers pass named
// strings, not temporaries.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keys and signatures made by the minisign tool itself.
class MinisignTest : public ::testing::Test {
 protected:
  // The fixture is built anew for every test, and the package has to be on disk before a test asks
  // a tool to sign it by path.
  void SetUp() override { write_file(package_path, package, true); }

  // Reads the key from its base64 setting form, so the tests that use it go through that decoding
  // too.
  MinisignPublicKey key_of(const MinisignTool& tool) {
    auto key = parse_minisign_public_key_base64(tool.public_key_base64());
    EXPECT_TRUE(key.ok()) << key.failure().description;
    return key.value();
  }
  // Takes the plain text of a signature file and encodes it here, which lets a test edit the text
  // first.
  MinisignSignature signature_of(const std::string& file_text) {
    auto sig = parse_minisign_signature_base64(base64(file_text));
    EXPECT_TRUE(sig.ok()) << sig.failure().description;
    return sig.value();
  }

  // Members are initialised in the order they are declared, and the tools and the package path
  // below use this folder, so it has to stay first. It is also destroyed last.
  TempDir dir;
  MinisignTool publisher{dir.path().string(), "publisher"};
  MinisignTool stranger{dir.path().string(), "stranger"};
  std::string package_path = dir / "korvanda";
  // The literal is split after \x7f because a hex escape takes every hex digit that follows: the E
  // of ELF would become part of it.
  std::string package =
      "\x7f"
      "ELF new build of the program\n";
};

TEST_F(MinisignTest, KeySettingIsTheKeyFileBase64OnOneLine) {
  const std::string setting = publisher.public_key_base64();
  // 152 characters, fewer when minisign prints the key id in the file's comment
  // with fewer digits (it leaves out leading zeros): 148 for one key in 256.
  const std::size_t file_size = publisher.public_key_file().size();
  // Base64 writes 4 characters for each 3 bytes begun: a file of 113 bytes has (113 + 2) / 3 = 38
  // groups, hence 152 characters.
  EXPECT_EQ(setting.size(), 4 * ((file_size + 2) / 3));
  EXPECT_EQ(setting.find_first_of("\r\n"), std::string::npos);
  EXPECT_LE(setting.size(), 152u);
  const MinisignPublicKey key = key_of(publisher);
  // The key file's comment names the key id the way minisign prints it.
  EXPECT_NE(publisher.public_key_file().find("minisign public key " + key_id_text(key.key_id)),
            std::string::npos)
      << publisher.public_key_file();
  // The raw file text and its base64 form have to lead to the same key.
  const auto from_file = parse_minisign_public_key(publisher.public_key_file());
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file.value().key, key.key);
}

// The first id, read from its last byte to its first, is 09B10B416C844B6C; only the leading zero
// goes, while those inside stay. An id of all zeros still prints one digit.
TEST(MinisignKeyIdText, IsTheLittleEndianNumberInHexWithoutLeadingZeros) {
  // A random key id starts with a zero nibble one time in sixteen; minisign
  // prints it without the zero, and so must we.
  const struct {
    MinisignKeyId id;
    const char* text;
  } cases[] = {
      {{0x6C, 0x4B, 0x84, 0x6C, 0x41, 0x0B, 0xB1, 0x09}, "9B10B416C844B6C"},
      {{0x8D, 0x31, 0xC7, 0x92, 0xA8, 0x79, 0x7C, 0xBA}, "BA7C79A892C7318D"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_id_text(c.id), c.text);
}

TEST_F(MinisignTest, AcceptsThePackageItsKeySignedInBothAlgorithms) {
  for (auto mode : {MinisignTool::Mode::Prehashed, MinisignTool::Mode::Legacy}) {
    const auto sig = signature_of(publisher.sign(package_path, mode));
    EXPECT_EQ(sig.prehashed, mode == MinisignTool::Mode::Prehashed);
    EXPECT_EQ(sig.trusted_comment, "korvanda test build");
    const auto failure = verify_minisign(key_of(publisher), sig, bytes_of(package));
    EXPECT_TRUE(failure.ok()) << failure.failure().description;
  }
}

// The foreign signature would not match the key either, but the expected text names both key ids,
// so the id mismatch has to be what is reported.
TEST_F(MinisignTest, RefusesASignatureByAnotherKey) {
  const auto sig = signature_of(stranger.sign(package_path));
  const auto failure = verify_minisign(key_of(publisher), sig, bytes_of(package));
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.failure().description, "signature was made by key " + key_id_text(sig.key_id) +
                                               ", not by the configured key " +
                                               key_id_text(key_of(publisher).key_id));
}

TEST_F(MinisignTest, RefusesAnotherKeyWearingTheConfiguredKeysId) {
  // Same id, different key: only the Ed25519 check can tell.
  auto sig = signature_of(stranger.sign(package_path));
  // Overwriting the id gets the signature past the comparison of ids, so the refusal has to come
  // from the cryptographic check.
  sig.key_id = key_of(publisher).key_id;
  const auto failure = verify_minisign(key_of(publisher), sig, bytes_of(package));
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.failure().description, "signature does not match the package");
}

TEST_F(MinisignTest, RefusesATamperedPackageInBothAlgorithms) {
  for (auto mode : {MinisignTool::Mode::Prehashed, MinisignTool::Mode::Legacy}) {
    const auto sig = signature_of(publisher.sign(package_path, mode));
    std::string tampered = package;
    // Flips the lowest bit of the n in "new", which keeps the length. The loop below also tries a
    // package grown by one byte and one that lost its first.
    tampered[5] ^= 0x01;
    for (const std::string& data : {tampered, package + "\n", package.substr(1)}) {
      const auto failure = verify_minisign(key_of(publisher), sig, bytes_of(data));
      ASSERT_FALSE(failure.ok());
      EXPECT_EQ(failure.failure().description, "signature does not match the package");
    }
  }
}

TEST_F(MinisignTest, RefusesAnAlteredTrustedComment) {
  const std::string file = publisher.sign(package_path);
  std::string altered = file;
  const std::size_t at = altered.find("korvanda test build");
  // Only the case of these 8 letters changes, so the file keeps its length and layout. The package
  // signature still holds; minisign covers the trusted comment with a second signature, and that
  // one has to fail.
  altered.replace(at, 8, "KORVANDA");
  const auto failure = verify_minisign(key_of(publisher), signature_of(altered), bytes_of(package));
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.failure().description, "signature's trusted comment has been altered");
}

TEST_F(MinisignTest, ToleratesWindowsLineEndings) {
  std::string file = publisher.sign(package_path);
  std::string crlf;
  for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_minisign(key_of(publisher), signature_of(crlf), bytes_of(package)).ok());
}

TEST_F(MinisignTest, RefusesSignatureFilesItCannotRead) {
  const std::string good = publisher.sign(package_path);
  const std::vector<std::string> lines = testing::lines_of(good);
  // The altered files below are built from these lines, so a different line count ends the test
  // here.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& c : testing::unreadable_signature_files(good, lines)) {
    const auto sig = parse_minisign_signature(c.text);
    ASSERT_FALSE(sig.ok()) << c.text;
    EXPECT_EQ(sig.failure().description, c.failure) << c.text;
  }
  const auto not_base64 = parse_minisign_signature_base64(good);  // the raw file, not encoded
  ASSERT_FALSE(not_base64.ok());
  EXPECT_EQ(not_base64.failure().description, "signature is not base64");
}

TEST_F(MinisignTest, RefusesKeySettingsItCannotRead) {
  for (const auto& c :
       testing::unreadable_key_settings(publisher.public_key_file(), testing::base64)) {
    const auto key = parse_minisign_public_key_base64(c.text);
    ASSERT_FALSE(key.ok()) << c.text;
    // Comparing the whole text catches a setting that is refused, but for the wrong reason.
    EXPECT_EQ(key.failure().description, c.failure) << c.text;
  }
}

}  // namespace
}  // namespace kvd
