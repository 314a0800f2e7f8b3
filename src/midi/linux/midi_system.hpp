#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <rtmidi/RtMidi.h>

#include "base/os_error.hpp"
#include "base/result.hpp"

namespace kvd {

// The ALSA sequencer's device: it exists exactly when the sequencer is loaded.
inline constexpr const char* SEQUENCER_DEVICE = "/dev/snd/seq";

// Failure text while neither MIDI system can be reached.
inline constexpr std::string_view NO_MIDI_SYSTEM =
    "no MIDI system running (no ALSA sequencer, no JACK server)";

// What to tell the user when no JACK server answers, given why /dev/snd/seq
// did not open: NO_MIDI_SYSTEM when there is no sequencer at all; when the
// device is there but this user may not open it, that, and what to do about
// it.
std::string no_midi_system_text(const OsError& sequencer_error);

// The same for the sequencer device as it is now.
std::string no_midi_system_text();

// Keeps libjack from printing its errors and notices; safe to call often.
void silence_jack();

// Where RtMidi's errors become Results. RtMidi reports a failed call through
// the error callback set on its object, and throws RtMidiError only while none
// is set (in its constructors). An RtMidiErrors is that callback for one
// object; it must outlive the object, whose destructor may still report.
class RtMidiErrors {
 public:
  RtMidiErrors() = default;
  RtMidiErrors(const RtMidiErrors&) = delete;
  RtMidiErrors& operator=(const RtMidiErrors&) = delete;

  // From now on midi's errors come here, and RtMidi neither prints nor throws.
  void watch(RtMidi& midi) { midi.setErrorCallback(&RtMidiErrors::record, this); }

  // From now on midi's errors are dropped: nothing waits to hear of them.
  static void quiet(RtMidi& midi) { midi.setErrorCallback(&RtMidiErrors::drop, nullptr); }

  // Runs f, some calls into RtMidi, and gives what it returns, or the first
  // error RtMidi reported meanwhile. Warnings (a port that went away, a busy
  // client name) count too: every call that ends with one has not done what
  // was asked.
  template <class F, class T = std::invoke_result_t<F&>>
  Result<T> call(F&& f) {
    first_.clear();
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        if (!first_.empty()) return Failure{first_};
        return {};
      } else {
        T value = f();
        if (!first_.empty()) return Failure{first_};
        return value;
      }
    } catch (const RtMidiError& e) {
      return Failure{e.getMessage()};
    }
  }

 private:
  static void record(RtMidiError::Type type, const std::string& text, void* errors);
  static void drop(RtMidiError::Type, const std::string&, void*) {}

  std::string first_;  // the first error of the call under way
};

// The MIDI system to use now: the ALSA sequencer when /dev/snd/seq opens,
// otherwise JACK (whose calls then fail while no server runs).
RtMidi::Api midi_api();

}  // namespace kvd
