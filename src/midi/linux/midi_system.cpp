#include "midi/linux/midi_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <jack/jack.h>

#include <cerrno>
#include <mutex>

#include "net/os_error.hpp"

namespace kvd {
namespace {

void discard_jack_text(const char*) {}

// 0 when the ALSA sequencer opens, otherwise why not (errno).
int sequencer_open_error() {
  const int fd = ::open(SEQUENCER_DEVICE, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

bool alsa_sequencer_present() { return sequencer_open_error() == 0; }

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

std::string no_midi_system_text(int sequencer_error) {
  const std::string why =
      std::string(SEQUENCER_DEVICE) + ": " + net::OsError{sequencer_error}.text();
  switch (sequencer_error) {
    case EACCES:
    case EPERM:
      return "the ALSA sequencer is not permitted for this user (" + why +
             ") and no JACK server runs - add the user to the 'audio' group and log in again";
    case 0:
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return std::string(NO_MIDI_SYSTEM);
    default:
      return "the ALSA sequencer cannot be opened (" + why + ") and no JACK server runs";
  }
}

std::string no_midi_system_text() { return no_midi_system_text(sequencer_open_error()); }

RtMidi::Api midi_api() { return alsa_sequencer_present() ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK; }

}  // namespace kvd
