#include "midi/linux/midi_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace kvd {
namespace {

// Neither MIDI system answered; what the user reads depends on why the ALSA
// sequencer did not open.
TEST(NoMidiSystemText, SaysWhetherTheSequencerIsMissingOrNotPermitted) {
  const struct {
    int sequencer_error;
    std::string text;
  } cases[] = {
      {ENOENT, "no MIDI system running (no ALSA sequencer, no JACK server)"},
      {ENODEV, "no MIDI system running (no ALSA sequencer, no JACK server)"},
      {EACCES,
       "the ALSA sequencer is not permitted for this user (/dev/snd/seq: Permission denied (os "
       "error 13)) and no JACK server runs - add the user to the 'audio' group and log in again"},
      {EPERM,
       "the ALSA sequencer is not permitted for this user (/dev/snd/seq: Operation not permitted "
       "(os error 1)) and no JACK server runs - add the user to the 'audio' group and log in "
       "again"},
      {EBUSY,
       "the ALSA sequencer cannot be opened (/dev/snd/seq: Device or resource busy (os error 16)) "
       "and no JACK server runs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_midi_system_text(OsError{c.sequencer_error}), c.text) << c.sequencer_error;
  }
}

// An RtMidi object that reports errors as RtMidi's own do: to the error
// callback set on it, or, with none set, by throwing.
class ReportingMidi final : public RtMidi {
 public:
  void report(RtMidiError::Type type, const std::string& text) {
    if (callback_ == nullptr) throw RtMidiError(text, type);
    callback_(type, text, user_data_);
  }

  void openPort(unsigned int, const std::string&) override {}
  void openVirtualPort(const std::string&) override {}
  unsigned int getPortCount() override { return 0; }
  std::string getPortName(unsigned int) override { return {}; }
  void closePort() override {}
  bool isPortOpen() const override { return false; }
  void setErrorCallback(RtMidiErrorCallback callback, void* user_data) override {
    callback_ = callback;
    user_data_ = user_data;
  }

 private:
  RtMidiErrorCallback callback_ = nullptr;
  void* user_data_ = nullptr;
};

struct Report {
  RtMidiError::Type type;
  std::string text;
};

// What RtMidi says during a call, and what the call's Result then is: the
// first error's text, warnings included, debug notices not.
TEST(RtMidiErrors, TheFirstErrorDuringACallIsItsFailure) {
  const struct {
    const char* name;
    std::vector<Report> reports;
    std::optional<std::string> failure;  // nullopt: the call succeeds
  } cases[] = {
      {"nothing said", {}, std::nullopt},
      {"a driver error", {{RtMidiError::DRIVER_ERROR, "no sequencer"}}, "no sequencer"},
      {"a warning", {{RtMidiError::WARNING, "port gone"}}, "port gone"},
      {"a debug notice", {{RtMidiError::DEBUG_WARNING, "detail"}}, std::nullopt},
      {"an error without words", {{RtMidiError::SYSTEM_ERROR, ""}}, "MIDI error"},
      {"two errors",
       {{RtMidiError::DEBUG_WARNING, "detail"},
        {RtMidiError::INVALID_PARAMETER, "first"},
        {RtMidiError::DRIVER_ERROR, "second"}},
       "first"},
  };
  for (const auto& c : cases) {
    ReportingMidi midi;
    RtMidiErrors errors;
    errors.watch(midi);
    const Result<int> got = errors.call([&] {
      for (const Report& r : c.reports) midi.report(r.type, r.text);
      return 7;
    });
    if (c.failure) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.failure().description, *c.failure) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.failure().description;
      EXPECT_EQ(got.value(), 7) << c.name;
    }
  }
}

TEST(RtMidiErrors, AnErrorThrownWhileNoCallbackIsSetIsTheFailure) {
  ReportingMidi midi;  // not watched yet, as in RtMidi's constructors
  RtMidiErrors errors;
  const Result<void> got =
      errors.call([&] { midi.report(RtMidiError::DRIVER_ERROR, "cannot open the sequencer"); });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().description, "cannot open the sequencer");
}

TEST(RtMidiErrors, EachCallStartsAfresh) {
  ReportingMidi midi;
  RtMidiErrors errors;
  errors.watch(midi);
  EXPECT_FALSE(errors.call([&] { midi.report(RtMidiError::WARNING, "busy"); }).ok());
  // Said between calls (a destructor, RtMidi's own thread): no call's failure.
  midi.report(RtMidiError::WARNING, "late");
  EXPECT_TRUE(errors.call([] {}).ok());
}

TEST(RtMidiErrors, AQuietObjectNeitherReportsNorThrows) {
  ReportingMidi midi;
  RtMidiErrors errors;
  errors.watch(midi);
  RtMidiErrors::quiet(midi);
  const Result<void> got = errors.call([&] { midi.report(RtMidiError::DRIVER_ERROR, "gone"); });
  EXPECT_TRUE(got.ok());
}

}  // namespace
}  // namespace kvd
