// QR codes made with libqrencode, checked from outside: read back by a real
// decoder (zbarimg) and laid out as libqrencode's own tool draws them.
#include "shell/qr_code.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "qr_tools.hpp"

namespace kvd {
namespace {

using ::testing::HasSubstr;

// The largest code (version 40) at medium error correction holds 2331 bytes
// of text in 8-bit mode and 5596 digits.
constexpr std::size_t MOST_BYTES = 2331;
constexpr std::size_t MOST_DIGITS = 5596;

// Lower-case letters that repeat nowhere soon, so the code is all 8-bit data.
std::string letters(std::size_t count) {
  std::string text;
  unsigned state = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1103515245U + 12345U;
    text.push_back(static_cast<char>('a' + (state >> 16) % 26));
  }
  return text;
}

// The 7 by 7 finder pattern: a dark frame, a light ring, a dark 3 by 3 core.
bool finder_at(const QrRows& rows, std::size_t top, std::size_t left) {
  static const char* const FINDER[7] = {"1111111", "1000001", "1011101", "1011101",
                                        "1011101", "1000001", "1111111"};
  for (std::size_t y = 0; y < 7; ++y) {
    if (rows[top + y].substr(left, 7) != FINDER[y]) return false;
  }
  return true;
}

struct TextCase {
  const char* name;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class QrCodeOfText : public ::testing::TestWithParam<TextCase> {
 protected:
  // The text's code; a failure ends the test.
  static QrRows code_of(const std::string& text) {
    Result<QrRows> code = make_qr_code(text);
    if (!code.ok()) ADD_FAILURE() << code.failure().description;
    return code.ok() ? std::move(code).value() : QrRows{};
  }
};

TEST_P(QrCodeOfText, IsASquareOfModulesWithTheFinderPatternsInItsCorners) {
  const QrRows rows = code_of(GetParam().text);
  // Versions 1 to 40: 21 to 177 modules a side, four more each version.
  ASSERT_GE(rows.size(), 21U);
  ASSERT_LE(rows.size(), 177U);
  EXPECT_EQ((rows.size() - 21) % 4, 0U);
  for (const std::string& row : rows) {
    ASSERT_EQ(row.size(), rows.size());
    EXPECT_EQ(row.find_first_not_of("01"), std::string::npos) << row;
  }
  // No quiet zone: the three finder patterns sit right in the corners, top
  // left, top right and bottom left (a code turned any way has one
  // elsewhere), each with its light separator on the inner sides.
  const std::size_t far = rows.size() - 7;
  EXPECT_TRUE(finder_at(rows, 0, 0));
  EXPECT_TRUE(finder_at(rows, 0, far));
  EXPECT_TRUE(finder_at(rows, far, 0));
  EXPECT_EQ(rows[7].substr(0, 8), "00000000");
  EXPECT_EQ(rows[7].substr(far - 1), "00000000");
  EXPECT_EQ(rows[far - 1].substr(0, 8), "00000000");
}

TEST_P(QrCodeOfText, ReadsBackAsTheTextInARealDecoder) {
  if (const auto missing = testing::qr_decoder_missing()) GTEST_SKIP() << *missing;
  const std::optional<std::string> read = testing::read_qr_code(code_of(GetParam().text));
  ASSERT_TRUE(read.has_value()) << "zbarimg found no code";
  EXPECT_EQ(*read, GetParam().text);
}

// Top row first and not mirrored, as libqrencode's own tool draws the code
// (a decoder reads a mirrored code too, so it cannot tell).
TEST_P(QrCodeOfText, HasTheRowsOfLibqrencodesOwnTool) {
  if (const auto missing = testing::qrencode_tool_missing()) GTEST_SKIP() << *missing;
  EXPECT_EQ(code_of(GetParam().text), testing::qrencode_tool_rows(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QrCodeOfText,
    ::testing::Values(
        TextCase{"one_letter", "A"}, TextCase{"digits", "0123456789"},
        TextCase{"upper_case_and_space", "KORVANDA PHONE PAGE"},
        TextCase{"phone_page_url",
                 "http://192.168.1.20:9210/phone/00112233445566778899aabbccddeeff"},
        TextCase{"longest_address_and_a_later_port",
                 "http://255.255.255.254:9230/phone/ffeeddccbbaa99887766554433221100"},
        TextCase{"mixed_case_and_signs", "Maqam Rast: E and B a quarter-tone flat? 50% & more!"},
        TextCase{"most_bytes", letters(MOST_BYTES)},
        TextCase{"most_digits", std::string(MOST_DIGITS, '7')}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(QrCode, AFailureNamesWhyNoCodeWasMade) {
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"nothing", "", "of nothing"},
      {"a NUL byte", std::string("http://a\0b", 10), "NUL byte"},
      {"a byte too many", letters(MOST_BYTES + 1), "2332 bytes is too long"},
      {"a digit too many", std::string(MOST_DIGITS + 1, '7'), "5597 bytes is too long"},
      {"far too long", letters(100000), "100000 bytes is too long"},
  };
  for (const Case& c : cases) {
    const Result<QrRows> code = make_qr_code(c.text);
    ASSERT_FALSE(code.ok()) << c.name;
    EXPECT_THAT(code.failure().description, HasSubstr(c.why)) << c.name;
  }
}

TEST(QrCode, TheDecoderFindsNoCodeWhereThereIsNone) {
  if (const auto missing = testing::qr_decoder_missing()) GTEST_SKIP() << *missing;
  // A blank square, and a real code with its top left finder pattern wiped.
  QrRows code = make_qr_code("http://192.168.1.20:9210/phone/00").value();
  for (std::size_t y = 0; y < 7; ++y) code[y].replace(0, 7, 7, '0');
  EXPECT_EQ(testing::read_qr_code(QrRows(21, std::string(21, '0'))), std::nullopt);
  EXPECT_EQ(testing::read_qr_code(code), std::nullopt);
}

}  // namespace
}  // namespace kvd
