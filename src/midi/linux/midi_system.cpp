#include "midi/linux/midi_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <jack/jack.h>

#include <mutex>

namespace kvd {
namespace {

void discard_jack_text(const char*) {}

bool alsa_sequencer_present() {
  const int fd = ::open("/dev/snd/seq", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

void silence_jack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(discard_jack_text);
    jack_set_info_function(discard_jack_text);
  });
}

void record_rtmidi_error(RtMidiError::Type type, const std::string& text, void* first_error) {
  // Warnings (a port that went away, a busy client name) count as failures
  // too: every call that ends with one has not done what was asked.
  if (type == RtMidiError::DEBUG_WARNING || first_error == nullptr) return;
  auto& out = *static_cast<std::string*>(first_error);
  if (out.empty()) out = text.empty() ? "MIDI error" : text;
}

RtMidi::Api midi_api() { return alsa_sequencer_present() ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK; }

}  // namespace kvd
