#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "midi/keyboard_choice.hpp"
#include "midi/unicode_lower.hpp"

namespace kvd {
namespace {

using ::testing::ElementsAre;

// Ports a device plays into, listed under their names.
std::vector<PortEntry> devices(const std::vector<std::string>& names) {
  std::vector<PortEntry> out;
  for (const auto& name : names) out.push_back({name, "id:" + name, AutoPick::Allowed});
  return out;
}

std::vector<std::string> names(const std::vector<PortEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(UnicodeLower, UsesTheFullMappingNotJustAscii) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"YAMAHA P-125", "yamaha p-125"},
      {"ÄÖÜ KORG", "äöü korg"},
      {"ΟΔΟΣ ΣΟΦΙΑ", "οδος σοφια"},    // a word's last sigma takes its final form
      {"İstanbul", "i\u0307stanbul"},  // one letter becomes two code points
      {"ẞ", "ß"},
      {"Клавиатура", "клавиатура"},
      {"", ""},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(KeyboardCandidates, ExcludedWordsInAnyCaseAreLeftOut) {
  EXPECT_THAT(names(keyboard_candidates(
                  devices({"Yamaha P-125", "MICROSOFT GS Wavetable Synth", "loopMIDI Port",
                           "Korvanda:Korvanda", "KORVANDA", "rtpMIDI Session", "Network Session 1",
                           "IAC Driver Bus 1", "Roland A-49"}))),
              ElementsAre("Yamaha P-125", "Roland A-49"));
}

TEST(KeyboardCandidates, AnExcludedWordIsFoundInsideLowerCasedUnicode) {
  // "KORVANDA" written with a Kelvin sign lower-cases to the plain word.
  EXPECT_FALSE(is_keyboard_candidate("\u212AORVANDA out"));
  EXPECT_TRUE(is_keyboard_candidate("Kronos"));
}

TEST(ChooseKeyboard, WithoutAUserChoice) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    Names candidates;
    std::optional<std::string> picked;
  } cases[] = {
      {"nothing to choose from", {}, std::nullopt},
      {"the only candidate, whatever its name", {"Mystery Box"}, "Mystery Box"},
      {"the only candidate even with midiin", {"Yamaha MIDIIN2"}, "Yamaha MIDIIN2"},
      {"word order decides before list order", {"YAMAHA P-125", "LaunchKey 49"}, "LaunchKey 49"},
      {"list order within one word", {"Korg A", "Korg B"}, "Korg A"},
      {"midiin and midiout are skipped",
       {"Roland MIDIIN", "Roland MIDIOUT", "Roland A-49"},
       "Roland A-49"},
      {"no preferred word: nothing", {"Box One", "Box Two"}, std::nullopt},
      {"usb-midi is a word too", {"Box", "Generic USB-MIDI"}, "Generic USB-MIDI"},
      {"pa5 before korg", {"Korg Pa4X", "Korg Pa5X"}, "Korg Pa5X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_keyboard(devices(c.candidates), std::nullopt), c.picked) << c.what;
  }
}

// Another program's output (a sequencer, a DAW's MIDI out) stays listed but is
// never taken for the keyboard unasked: a lone keyboard beside it is taken.
TEST(ChooseKeyboard, AnotherProgramsPortIsPickedOnlyWhenChosen) {
  const PortEntry keyboard{"Virtual Raw MIDI 0-0:VirMIDI 0-0", "24:0", AutoPick::Allowed};
  const PortEntry program{"Sequencer:out", "128:0", AutoPick::UserOnly};
  const PortEntry roland_program{"Roland Editor:out", "129:0", AutoPick::UserOnly};
  struct Case {
    const char* what;
    std::vector<PortEntry> candidates;
    std::optional<std::string> preferred;
    std::optional<std::string> picked;
  } cases[] = {
      {"the lone device beside a program", {program, keyboard}, std::nullopt, keyboard.name},
      {"a lone program is not taken", {program}, std::nullopt, std::nullopt},
      {"a preferred word in a program's name does not count",
       {roland_program, keyboard, program},
       std::nullopt,
       keyboard.name},
      {"a program's port the user chose", {keyboard, program}, "sequencer", program.name},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_keyboard(c.candidates, c.preferred), c.picked) << c.what;
  }
}

TEST(ChooseKeyboard, WithAUserChoice) {
  const std::vector<PortEntry> two = devices({"Box One", "Yamaha P-125"});
  EXPECT_EQ(choose_keyboard(two, "p-125"), "Yamaha P-125");
  EXPECT_EQ(choose_keyboard(two, "BOX"), "Box One");
  EXPECT_EQ(choose_keyboard(two, ""), "Box One");  // the empty text is in every name
  // A choice that matches nothing picks nothing, even with a single candidate.
  EXPECT_EQ(choose_keyboard(devices({"Box One"}), "Launchkey"), std::nullopt);
  // The choice overrides the preferred words.
  EXPECT_EQ(choose_keyboard(devices({"Launchkey 49", "Box One"}), "box"), "Box One");
}

}  // namespace
}  // namespace kvd
