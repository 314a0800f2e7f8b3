/*
 * Checks maqam records, each with a name, a set of flagged pitch classes and two rows of twelve
 * offsets in cents. maqam_from_json checks and rounds a record, maqam_json writes it back, and
 * sounding merges the two rows into one for a given set of flags. The file of own maqams wraps a
 * list of these records and adds rules on reserved names, repeated names and the number of
 * entries. Many tests start from record() and change one part, so that a refusal has a single
 * cause.
 */
#include "tuning/maqam.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace kvd {
namespace {

using ::testing::HasSubstr;

// The piece may be several bytes long, so times counts characters when the piece is one two-byte
// letter.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(MaqamName, OneToFortyCharactersOfPlainText) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limit counts characters and not bytes, so 40 two-byte letters pass and 41 do not. Control
  // characters are refused, and so is text that is not valid UTF-8: a sequence cut short, a byte
  // that can't occur, an overlong form and a surrogate.
  const std::vector<Case> cases = {
      {"Rast (Cairo)", true},
      {"x", true},
      {repeated("a", 40), true},
      {repeated("\xc5\x9f", 40), true},  // 40 characters, 80 bytes
      {"", false},
      {repeated("a", 41), false},
      {repeated("\xc5\x9f", 41), false},
      {"tab\there", false},
      {"two\nlines", false},
      {"next line \xc2\x85", false},  // U+0085, a control character
      {"cut \xc5", false},
      {"not utf-8 \xff", false},
      {"overlong \xc0\xaf", false},
      {"surrogate \xed\xa0\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_maqam_name(c.name).ok(), c.ok) << c.name;
}

// The natural row is nonzero only at 3 and 10, the flat row only at the flagged classes 4 and 11,
// so a value shows which row it came from. Each call gives a fresh record that a test may edit.
nlohmann::json record() {
  return {{"name", "Rast (Cairo)"},
          {"flats", {4, 11}},
          {"natural", {0, 0, 0, -9, 0, 0, 0, 0, 0, 0, -10, 0}},
          {"flat", {0, 0, 0, 0, -58, 0, 0, 0, 0, 0, 0, -44}}};
}

TEST(MaqamRecord, ReadsTheWindowsRecordAndKeepsTenthsOfACent) {
  nlohmann::json r = record();
  // Offsets are rounded to tenths: 12.34 is 123.4 tenths and becomes 12.3, while -99.96 is -999.6
  // tenths and becomes -100.0, which is still in range.
  r["natural"][0] = 12.34;
  r["flat"][5] = -99.96;
  // Order and repeats don't matter, because the list is read into a set: 11, 4, 4 equals 4, 11.
  r["flats"] = {11, 4, 4};
  const auto maqam = maqam_from_json(r);
  ASSERT_TRUE(maqam.ok()) << maqam.failure().description;
  EXPECT_EQ(maqam.value().name, "Rast (Cairo)");
  EXPECT_EQ(maqam.value().flats, PitchClassSet::of({4, 11}));
  EXPECT_DOUBLE_EQ(maqam.value().natural[0], 12.3);
  EXPECT_DOUBLE_EQ(maqam.value().natural[3], -9.0);
  EXPECT_DOUBLE_EQ(maqam.value().flat[5], -100.0);
  EXPECT_DOUBLE_EQ(maqam.value().flat[4], -58.0);
}

// A small negative offset rounds to a plain 0: the window never sees "-0.0".
TEST(MaqamRecord, AnOffsetThatRoundsToNothingIsWrittenAsZero) {
  for (const double tiny : {-0.04, -0.0, -1e-9, 0.04}) {
    nlohmann::json r = record();
    r["natural"][0] = tiny;
    r["flat"][0] = tiny;
    const auto maqam = maqam_from_json(r);
    ASSERT_TRUE(maqam.ok()) << tiny;
    // -0.0 compares equal to 0.0, so only the sign bit and the written text can tell them apart.
    EXPECT_FALSE(std::signbit(maqam.value().natural[0])) << tiny;
    const nlohmann::ordered_json written = maqam_json(maqam.value());
    EXPECT_EQ(written["natural"][0].dump(), "0.0") << tiny;
    EXPECT_EQ(written["flat"][0].dump(), "0.0") << tiny;
  }
  EXPECT_EQ(to_tenth_cent(-0.04), 0.0);
  EXPECT_FALSE(std::signbit(to_tenth_cent(-0.04)));
  // A half goes away from zero: -0.05 is half a tenth below zero and becomes -0.1, where -0.04
  // became 0.
  EXPECT_DOUBLE_EQ(to_tenth_cent(-0.05), -0.1);
}

TEST(MaqamRecord, RefusesWhatIsNotAMaqam) {
  struct Case {
    const char* what;
    nlohmann::json record;
    const char* says;
  };
  // Gives a good record with one key replaced. Changes inside a row are made by hand above, as
  // this sets whole values only.
  const auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json r = record();
    r[key] = std::move(value);
    return r;
  };
  nlohmann::json no_name = record();
  no_name.erase("name");
  nlohmann::json text_cents = record();
  text_cents["flat"][4] = "-58";
  nlohmann::json beyond = record();
  beyond["natural"][0] = 100.1;
  // The text in says need only be part of the failure, so some rows give just its start. Numbers
  // are not bent to fit: 4.5 is refused as a pitch class, and 100.1 is refused as an offset.
  const std::vector<Case> cases = {
      {"not an object", nlohmann::json::array(), "not a JSON object"},
      {"no name", no_name, "the name is not a string"},
      {"a number for a name", with("name", 7), "the name is not a string"},
      {"an empty name", with("name", ""), "1 to 40 characters"},
      {"a pitch class 12", with("flats", {4, 12}), "flats is not a list of pitch classes 0 to 11"},
      {"a pitch class -1", with("flats", {-1}), "flats is not"},
      {"a pitch class as text", with("flats", {"4"}), "flats is not"},
      {"a fraction of a pitch class", with("flats", {4.5}), "flats is not"},
      {"no flats", with("flats", nullptr), "flats is not"},
      {"eleven numbers", with("natural", std::vector<int>(11, 0)),
       "natural is not 12 numbers from -100 to 100"},
      {"thirteen numbers", with("flat", std::vector<int>(13, 0)), "flat is not 12 numbers"},
      {"a number as text", text_cents, "flat is not 12 numbers"},
      {"an offset beyond a semitone", beyond, "natural is not 12 numbers"},
  };
  for (const Case& c : cases) {
    const auto got = maqam_from_json(c.record);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_THAT(got.failure().description, HasSubstr(c.says)) << c.what;
  }
}

TEST(MaqamRecord, WhatIsWrittenReadsBackTheSame) {
  const auto maqam = maqam_from_json(record());
  ASSERT_TRUE(maqam.ok());
  // The second argument adds the "builtin" key. Reading accepts a record that has it, and the key
  // is absent when the argument is left out.
  const nlohmann::ordered_json written = maqam_json(maqam.value(), true);
  EXPECT_EQ(written["builtin"], true);
  EXPECT_EQ(written["flats"], nlohmann::ordered_json({4, 11}));
  // Going through text, and not straight from one JSON value to the other, shows that the offsets
  // survive being printed and parsed.
  const auto again = maqam_from_json(nlohmann::json::parse(written.dump()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), maqam.value());
  EXPECT_FALSE(maqam_json(maqam.value()).contains("builtin"));
}

TEST(MaqamSound, AFlaggedPitchClassSoundsAtItsFlatOffset) {
  const auto maqam = maqam_from_json(record()).value();
  // The flags passed in decide, not the maqam's own. With 4 in the set, class 4 takes -58 from the
  // flat row; with an empty set it takes 0 from the natural row. Class 3 is in neither set and
  // stays at -9.
  const CentsRow as_flagged = sounding(maqam, maqam.flats);
  EXPECT_DOUBLE_EQ(as_flagged[4], -58.0);
  EXPECT_DOUBLE_EQ(as_flagged[11], -44.0);
  EXPECT_DOUBLE_EQ(as_flagged[3], -9.0);
  EXPECT_DOUBLE_EQ(as_flagged[10], -10.0);
  const CentsRow unflagged = sounding(maqam, PitchClassSet{});
  EXPECT_DOUBLE_EQ(unflagged[4], 0.0);
  EXPECT_DOUBLE_EQ(unflagged[3], -9.0);
}

// The caller hands the reader the names it must refuse, so these tests can use a short list of
// their own.
constexpr std::array<std::string_view, 2> RESERVED = {"Rast", "Bayati"};

TEST(OwnMaqamsFile, ReadsBackWhatWasWritten) {
  std::vector<Maqam> maqams;
  for (const char* name : {"One", "Two \xc5\x9f"}) {
    nlohmann::json r = record();
    r["name"] = name;
    maqams.push_back(maqam_from_json(r).value());
  }
  const auto read = read_own_maqams(own_maqams_file_text(maqams), RESERVED);
  ASSERT_TRUE(read.ok()) << read.failure().description;
  // The lists are compared as vectors, so the order of the maqams has to survive too.
  EXPECT_EQ(read.value(), maqams);
  const auto empty = read_own_maqams(R"({"maqams": []})", RESERVED);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(OwnMaqamsFile, ADamagedFileSaysWhy) {
  const auto file_of = [](std::vector<nlohmann::json> records) {
    return nlohmann::json{{"maqams", records}}.dump();
  };
  nlohmann::json bad = record();
  bad["flats"] = {12};
  nlohmann::json builtin = record();
  builtin["name"] = "Rast";
  // 65 records, one past the limit, each with its own name so that the count is the only fault.
  std::vector<nlohmann::json> too_many;
  for (int i = 0; i < 65; ++i) {
    nlohmann::json r = record();
    r["name"] = "m" + std::to_string(i);
    too_many.push_back(r);
  }
  struct Case {
    std::string text;
    const char* says;
  };
  // Records are counted from 1 in the messages: the bad one is second in its list, so the text
  // says "maqam 2" and then gives that record's own failure.
  const std::vector<Case> cases = {
      {"{\"maqams\": [", "not JSON"},
      {"[]", "no list of maqams"},
      {R"({"maqams": {}})", "no list of maqams"},
      {file_of({record(), bad}), "maqam 2: flats is not"},
      {file_of({builtin}), "maqam 1 has a built-in's name"},
      {file_of({record(), record()}), "the name Rast (Cairo) is there twice"},
      {file_of(too_many), "more than 64 maqams"},
  };
  for (const Case& c : cases) {
    const auto got = read_own_maqams(c.text, RESERVED);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_THAT(got.failure().description, HasSubstr(c.says)) << c.text;
  }
}

}  // namespace
}  // namespace kvd
