/*
 * Feeds lists of argument words to parse_command_line and compares the parsed record with a table
 * of expected results. One table holds lines that parse, where the problem text must be empty; the
 * other holds usage errors, where the text is compared whole. Words are read from left to right,
 * so the first one that settles the outcome hides those after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/program.hpp"

namespace kvd {
namespace {

using ::testing::HasSubstr;
using Action = CommandLine::Action;

// Puts each word in brackets for failure messages, so that empty words and blanks can be seen:
// --flat-cents followed by " 40" shows as [--flat-cents][ 40].
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

TEST(CommandLineTest, ReadsTheOptionsInOrder) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    bool no_window;
    // An option that was not given stays nullopt, so {} means the command line overrides nothing.
    SettingsOverrides settings;
  };
  // Leading zeros do not make a number octal: 050 is 50, not 40. In the last row --no-window is
  // kept because it comes before --version, while the unknown word after --version is not
  // reported.
  const Case cases[] = {
      {{}, Action::Run, false, {}},
      {{"--no-window"}, Action::Run, true, {}},
      {{"--output-mode", "mpe"}, Action::Run, false, {OutputMode::Mpe, std::nullopt}},
      {{"--output-mode=mts", "--no-window"}, Action::Run, true, {OutputMode::Mts, std::nullopt}},
      {{"--output-mode", "single"}, Action::Run, false, {OutputMode::Single, std::nullopt}},
      {{"--flat-cents", "1"}, Action::Run, false, {std::nullopt, 1}},
      {{"--flat-cents=99"}, Action::Run, false, {std::nullopt, 99}},
      {{"--flat-cents", "050"}, Action::Run, false, {std::nullopt, 50}},
      {{"--no-window", "--flat-cents", "30", "--output-mode", "mpe"},
       Action::Run,
       true,
       {OutputMode::Mpe, 30}},
      // Given twice: the last counts.
      {{"--flat-cents", "30", "--flat-cents", "40"}, Action::Run, false, {std::nullopt, 40}},
      // Help and the version answer at once, whatever follows.
      {{"--help", "--flat-cents", "0"}, Action::Help, false, {}},
      {{"--no-window", "--version", "--frobnicate"}, Action::Version, true, {}},
  };
  for (const Case& c : cases) {
    const CommandLine line = parse_command_line(c.args);
    EXPECT_EQ(line.action, c.action) << joined(c.args);
    EXPECT_EQ(line.no_window, c.no_window) << joined(c.args);
    EXPECT_EQ(line.settings, c.settings) << joined(c.args);
    EXPECT_EQ(line.problem, "") << joined(c.args);
  }
}

TEST(CommandLineTest, BadWordsAndValuesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* problem;  // "": the usage says it all
  };
  // The first bad word decides, so poly is reported although --help follows. --output-modes counts
  // as an unknown word, so option names must match whole and not by prefix. The twenty-digit
  // number does not fit an integer type and must be refused like 0 or 100, not wrapped into the
  // range.
  const Case cases[] = {
      {{"--frobnicate"}, ""},
      {{"--no-window", "extra"}, ""},
      {{"--output-mode"}, "--output-mode needs a value: single, mpe or mts"},
      {{"--output-mode", "MPE"}, "--output-mode must be single, mpe or mts, not 'MPE'"},
      {{"--output-mode="}, "--output-mode must be single, mpe or mts, not ''"},
      {{"--output-mode", "poly", "--help"}, "--output-mode must be single, mpe or mts, not 'poly'"},
      {{"--output-modes", "mpe"}, ""},
      {{"--flat-cents"}, "--flat-cents needs a value: a whole number from 1 to 99"},
      {{"--flat-cents", "0"}, "--flat-cents must be a whole number from 1 to 99, not '0'"},
      {{"--flat-cents", "100"}, "--flat-cents must be a whole number from 1 to 99, not '100'"},
      {{"--flat-cents", "-5"}, "--flat-cents must be a whole number from 1 to 99, not '-5'"},
      {{"--flat-cents", "+5"}, "--flat-cents must be a whole number from 1 to 99, not '+5'"},
      {{"--flat-cents", "40.5"}, "--flat-cents must be a whole number from 1 to 99, not '40.5'"},
      {{"--flat-cents", " 40"}, "--flat-cents must be a whole number from 1 to 99, not ' 40'"},
      {{"--flat-cents", "40c"}, "--flat-cents must be a whole number from 1 to 99, not '40c'"},
      {{"--flat-cents", "99999999999999999999"},
       "--flat-cents must be a whole number from 1 to 99, not '99999999999999999999'"},
      {{"--flat-cents="}, "--flat-cents must be a whole number from 1 to 99, not ''"},
      // A value that looks like an option is still the value.
      {{"--flat-cents", "--no-window"},
       "--flat-cents must be a whole number from 1 to 99, not '--no-window'"},
  };
  for (const Case& c : cases) {
    const CommandLine line = parse_command_line(c.args);
    EXPECT_EQ(line.action, Action::UsageError) << joined(c.args);
    EXPECT_EQ(line.problem, c.problem) << joined(c.args);
  }
}

}  // namespace
}  // namespace kvd
