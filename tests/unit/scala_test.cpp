/*
 * Checks read_scala and write_scala, which convert between Scala scale and keyboard mapping texts
 * and a CentsRow, the offset of each pitch class from 12-TET in cents. Small builders make a valid
 * scale or mapping text, and the tests change single entries of it. Accepted texts go through
 * expect_row; refused ones are matched against part of the failure's description, line number
 * included. Those line numbers depend on the exact layout the builders write, so a line added
 * there shifts the expected messages.
 */
#include "tuning/scala.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvd {
namespace {

using ::testing::HasSubstr;

// A 12-note scale file with the given pitch lines (the octave last).
std::string scale_of(const std::vector<std::string>& pitches, const std::string& count = "12") {
  std::string text = "! test.scl\n!\nA test scale\n " + count + "\n!\n";
  for (const auto& p : pitches) text += " " + p + "\n";
  return text;
}

// Entry n - 1 holds degree n, since degree 0 is implied and not listed. The '.' marks a value as
// cents; the last entry is a ratio, so both notations are read.
const std::vector<std::string> EQUAL = {"100.0", "200.0", "300.0", "400.0",  "500.0",  "600.0",
                                        "700.0", "800.0", "900.0", "1000.0", "1100.0", "2/1"};

// `degree` counts from 1 and must be 1 to 12, as the index is not checked.
std::vector<std::string> equal_with(std::size_t degree, const std::string& pitch) {
  auto pitches = EQUAL;
  pitches[degree - 1] = pitch;
  return pitches;
}

// A mapping file: size, first, last, middle, reference, frequency, octave, then the map.
std::string mapping_of(const std::vector<std::string>& lines) {
  std::string text = "! test.kbm\n";
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::vector<std::string> linear_map(const std::string& middle, const std::string& reference,
                                    const std::string& hz) {
  // Seven settings come first, so the entry for key k is lines[7 + k]. The tests that break a map
  // rely on this.
  std::vector<std::string> lines{"12", "0", "127", middle, reference, hz, "12"};
  for (int k = 0; k < 12; ++k) lines.push_back(std::to_string(k));
  return lines;
}

// The assertion leaves only this helper when the read failed; the calling test goes on.
void expect_row(const Result<CentsRow>& got, const CentsRow& want) {
  ASSERT_TRUE(got.ok()) << got.failure().description;
  for (std::size_t pc = 0; pc < 12; ++pc) {
    // The tolerance is far below a tenth of a cent, so expected values must be the rounded ones:
    // 15.641 has to arrive as 15.6.
    EXPECT_NEAR(got.value()[pc], want[pc], 1e-9) << "pitch class " << pc;
  }
}

TEST(ScalaRead, TwelveToneEqualTemperamentIsZeroEverywhere) {
  expect_row(read_scala(scale_of(EQUAL), std::nullopt), CentsRow{});
}

TEST(ScalaRead, QuarterFlatsInCentsLandOnTheirPitchClasses) {
  auto pitches = equal_with(4, "350.0");
  // Index 10 is degree 11: 1050 instead of 1100 cents gives -50 on B.
  pitches[10] = "1050.0";
  expect_row(read_scala(scale_of(pitches), std::nullopt),
             CentsRow{0, 0, 0, 0, -50, 0, 0, 0, 0, 0, 0, -50});
}

// Just intonation with A kept at 440 Hz (Scala's default mapping puts note 69
// at 440 Hz): C = 900 - 884.359 = +15.6, E = 386.314 - 884.359 + 500 = +2.0,
// F# = 590.224 - 884.359 + 300 = +5.9 ...
TEST(ScalaRead, RatiosWithTheDefaultMappingKeepA440) {
  // A is degree 9, 5/3 or 884.359 cents, and is the fixed note, so its own entry comes out as 0.0
  // and the others are measured from it.
  const std::vector<std::string> just = {"16/15", "9/8", "6/5", "5/4", "4/3",  "45/32",
                                         "3/2",   "8/5", "5/3", "9/5", "15/8", "2/1"};
  expect_row(read_scala(scale_of(just), std::nullopt),
             CentsRow{15.6, 27.4, 19.6, 31.3, 2.0, 13.7, 5.9, 17.6, 29.3, 0.0, 33.2, 3.9});
}

TEST(ScalaRead, AMappingMovesDegreeZeroAndTheReference) {
  // Degree 0 on D (62): degree 2 lands on E, 550 cents under A at 440 Hz.
  auto mapped = mapping_of(linear_map("62", "69", "440.0"));
  // 12-TET has E 500 cents under A, so 550 gives -50. The row is indexed by pitch class, so this
  // is entry 4 although the scale calls it degree 2.
  expect_row(read_scala(scale_of(equal_with(2, "150.0")), mapped),
             CentsRow{0, 0, 0, 0, -50, 0, 0, 0, 0, 0, 0, 0});
  // A at 432 Hz: everything 31.8 cents low.
  CentsRow low;
  // 1200 * log2(432 / 440) is -31.77, rounded to a tenth.
  low.fill(-31.8);
  expect_row(read_scala(scale_of(EQUAL), mapping_of(linear_map("60", "69", "432"))), low);
  // Middle C as the reference, at its 12-TET frequency.
  expect_row(read_scala(scale_of(EQUAL), mapping_of(linear_map("60", "60", "261.625565"))),
             CentsRow{});
  // Map size 0 is Scala's linear map too; its octave degree is not used.
  expect_row(read_scala(scale_of(equal_with(2, "150.0")),
                        mapping_of({"0", "0", "127", "62", "69", "440.0", "0"})),
             CentsRow{0, 0, 0, 0, -50, 0, 0, 0, 0, 0, 0, 0});
}

TEST(ScalaRead, CommentsLineEndsAndTextAfterValuesAreRead) {
  // The first empty line is the description; if it were skipped, "12 notes" would be taken for it
  // and the count would be missing. The empty lines after that, among the pitches and at the end,
  // are passed over.
  const std::string text =
      "!rast.scl\r\n! comment\r\n\r\n12 notes\r\n!\r\n100.0 C#\r\n200.0\r\n! a comment inside\r\n"
      "300.0\r\n350.0 E half-flat\r\n\r\n500.0\r\n600.0\r\n700.0\r\n800.0\r\n900.0\r\n+1000.0\r\n"
      "1100.0\r\n2/1 octave\r\n\r\n";
  expect_row(read_scala(text, std::nullopt), CentsRow{0, 0, 0, 0, -50, 0, 0, 0, 0, 0, 0, 0});
}

TEST(ScalaWrite, WhatIsWrittenReadsBackTheSame) {
  // The third row reaches both limits, -100 and 100, and its pitches do not rise steadily: C# lies
  // 12.3 cents below C. Its A is at -99.9, which the default mapping would read back as 0, so the
  // written mapping has to carry the shift.
  const std::vector<CentsRow> rows = {
      CentsRow{},
      CentsRow{0, 0, 0, -9, -58, 0, 0, 0, 0, 0, -10, -44},
      CentsRow{12.3, -100, 100, 0.1, -0.1, 55.5, -30, 0, 99.9, -99.9, 7, 3},
  };
  for (const CentsRow& row : rows) {
    const ScalaTexts texts = write_scala("Rast (Egypt)", row);
    expect_row(read_scala(texts.scl, texts.kbm), row);
    EXPECT_THAT(texts.scl, HasSubstr("Rast (Egypt)\n"));
  }
}

// `says` need only be a part of the description. No `kbm` means that the scale is read with the
// default mapping.
struct Refusal {
  const char* what;
  std::string scl;
  std::optional<std::string> kbm;
  std::string says;
};

TEST(ScalaRead, RefusesWhatIsNotATwelveNoteOctaveScale) {
  auto missing = EQUAL;
  missing.pop_back();
  auto extra = EQUAL;
  extra.push_back("2/1");
  auto bad_map = linear_map("60", "69", "440.0");
  bad_map[7 + 3] = "x";
  auto reordered = linear_map("60", "69", "440.0");
  std::swap(reordered[7 + 1], reordered[7 + 2]);
  auto octave_7 = linear_map("60", "69", "440.0");
  octave_7[6] = "7";
  // The limit is 100 cents either way: 250.0 on degree 4 is 250 - 400 = -150. A reference of 500
  // Hz raises the whole scale by 1200 * log2(500 / 440) = 221.3, and degree 0 is the one reported.
  // The 70000 '!' form a single comment line, so size is the only ground for refusal. The NUL is
  // built with a count because a "\0" literal would append nothing.
  const std::vector<Refusal> cases = {
      {"another note count", scale_of({"200.0", "2/1"}, "2"), std::nullopt,
       "scale line 4: expected 12 notes, found \"2\""},
      {"no note count", "desc\n", std::nullopt,
       "scale ends at line 1: expected the number of notes"},
      {"a word for a count", scale_of(EQUAL, "twelve"), std::nullopt,
       "scale line 4: expected the number of notes, found \"twelve\""},
      {"a missing pitch", scale_of(missing), std::nullopt,
       "scale ends at line 16: expected 12 pitches, found 11"},
      {"an extra pitch", scale_of(extra), std::nullopt,
       "scale line 18: expected the end of the scale after 12 pitches, found \"2/1\""},
      {"a word for a pitch", scale_of(equal_with(3, "abc")), std::nullopt,
       "scale line 8: expected a pitch (cents with a '.', or a ratio such as 3/2), found \"abc\""},
      {"a number with an exponent", scale_of(equal_with(3, "3e2")), std::nullopt,
       "scale line 8: expected a pitch"},
      {"a negative ratio", scale_of(equal_with(7, "-3/2")), std::nullopt,
       "scale line 12: expected a ratio above 0, found \"-3/2\""},
      {"a zero ratio", scale_of(equal_with(7, "0/2")), std::nullopt, "expected a ratio above 0"},
      {"a zero denominator", scale_of(equal_with(7, "3/0")), std::nullopt,
       "expected a ratio above 0"},
      {"a ratio too large to read", scale_of(equal_with(7, "99999999999999999999/2")), std::nullopt,
       "scale line 12: expected a pitch"},
      {"a period of a twelfth", scale_of(equal_with(12, "3/1")), std::nullopt,
       "scale line 17: expected the octave (2/1 or 1200.0) as the last pitch, found \"3/1\""},
      {"a period in cents not an octave", scale_of(equal_with(12, "1199.0")), std::nullopt,
       "expected the octave"},
      {"a degree beyond a semitone", scale_of(equal_with(4, "250.0")), std::nullopt,
       "scale line 9: degree 4 lands -150.0 cents from 12-TET, expected at most 100 either way"},
      {"a reference that pulls degree 0 away", scale_of(EQUAL),
       mapping_of(linear_map("60", "69", "500.0")),
       "keyboard mapping line 7: degree 0 lands 221.3 cents from 12-TET"},
      {"text over 64 KB", std::string(70000, '!') + "\n" + scale_of(EQUAL), std::nullopt,
       "scale is over 64 KB"},
      {"a NUL byte", scale_of(EQUAL) + std::string(1, '\0'), std::nullopt, "scale is not text"},
      {"a byte that is not UTF-8", "desc \xff\n" + scale_of(EQUAL), std::nullopt,
       "scale is not text"},
      {"an overlong UTF-8 form", "desc \xc0\xaf\n" + scale_of(EQUAL), std::nullopt,
       "scale is not text"},
      {"a cut UTF-8 character", scale_of(EQUAL) + "\xe2\x82", std::nullopt, "scale is not text"},
      {"a map of 7 keys", scale_of(EQUAL), mapping_of({"7", "0", "127", "60", "69", "440", "7"}),
       "keyboard mapping line 2: expected a map size of 0 or 12 (a linear 12-key map), found "
       "\"7\""},
      {"an unmapped key", scale_of(EQUAL), mapping_of(bad_map),
       "keyboard mapping line 12: expected degree 3 (a linear 12-key map), found \"x\""},
      {"keys mapped out of order", scale_of(EQUAL), mapping_of(reordered),
       "expected degree 1 (a linear 12-key map), found \"2\""},
      {"an octave of 7 degrees", scale_of(EQUAL), mapping_of(octave_7),
       "keyboard mapping line 8: expected 12 as the formal octave degree, found \"7\""},
      {"a zero frequency", scale_of(EQUAL), mapping_of(linear_map("60", "69", "0.0")),
       "keyboard mapping line 7: expected the reference frequency in Hz (above 0), found \"0.0\""},
      {"a note beyond 127", scale_of(EQUAL), mapping_of(linear_map("200", "69", "440.0")),
       "keyboard mapping line 5: expected the MIDI note of degree 0 (0-127), found \"200\""},
      {"a mapping cut short", scale_of(EQUAL), mapping_of({"12", "0", "127", "60"}),
       "keyboard mapping ends at line 5: expected the reference MIDI note (0-127)"},
      {"a mapping with an extra line", scale_of(EQUAL), mapping_of([] {
         // The linear map is complete with 19 lines, 7 settings and 12 keys, so this one comes
         // after its end.
         auto lines = linear_map("60", "69", "440.0");
         lines.push_back("12");
         return lines;
       }()),
       "expected the end of the mapping, found \"12\""},
      {"a mapping that is not text", scale_of(EQUAL), std::string("12\n\x01\n"),
       "keyboard mapping is not text"},
  };
  for (const Refusal& c : cases) {
    const auto got = read_scala(c.scl, c.kbm);
    // Stops at the first text that is accepted, since there is no failure to read from it; a wrong
    // description lets the later cases run.
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_THAT(got.failure().description, HasSubstr(c.says)) << c.what;
  }
}

TEST(ScalaRead, ALongWordIsShownCutOnACharacter) {
  // The two bytes of \xc3\xa9 are bytes 24 and 25, so a cut after 24 bytes would split the
  // character. The expected text drops it whole and ends after the 23 'a'.
  const std::string word = std::string(23, 'a') + "\xc3\xa9" + std::string(40, 'b');
  const auto got = read_scala(scale_of(equal_with(1, word)), std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.failure().description, HasSubstr("found \"" + std::string(23, 'a') + "...\""));
}

}  // namespace
}  // namespace kvd
