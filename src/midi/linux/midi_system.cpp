/*
 * Decides between ALSA and JACK by briefly opening the sequencer device, and turns a failed open
 * into text for the user. No result is cached, so the answer can change from one call to the next.
 * It also mutes libjack and keeps the first error that RtMidi reports during a call.
 */
#include "midi/linux/midi_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <jack/jack.h>

#include <cerrno>
#include <mutex>

#include "base/os_error.hpp"

namespace kvd {
namespace {

void discard_jack_text(const char*) {}

// Opens the ALSA sequencer's device and closes it again: whether it opens,
// or why not.
Result<void, OsError> try_sequencer_device() {
  // Reading and writing are both asked for, so a user who may only read the device counts as
  // having no sequencer.
  const int fd = ::open(SEQUENCER_DEVICE, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OsError{errno};
  ::close(fd);
  return {};
}

bool alsa_sequencer_present() { return try_sequencer_device().ok(); }

}  // namespace

void silence_jack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(discard_jack_text);
    jack_set_info_function(discard_jack_text);
  });
}

void RtMidiErrors::record(RtMidiError::Type type, const std::string& text, void* errors) {
  if (type == RtMidiError::DEBUG_WARNING) return;
  std::string& first = static_cast<RtMidiErrors*>(errors)->first_;
  // RtMidiErrors::call() takes an empty first_ for success, so an error that comes without text
  // still has to store some.
  if (first.empty()) first = text.empty() ? "MIDI error" : text;
}

std::string no_midi_system_text(const OsError& sequencer_error) {
  const std::string why = std::string(SEQUENCER_DEVICE) + ": " + sequencer_error.text();
  switch (sequencer_error.code) {
    case EACCES:
    case EPERM:
      return "the ALSA sequencer is not permitted for this user (" + why +
             ") and no JACK server runs - add the user to the 'audio' group and log in again";
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return std::string(NO_MIDI_SYSTEM);
    default:
      return "the ALSA sequencer cannot be opened (" + why + ") and no JACK server runs";
  }
}

std::string no_midi_system_text() {
  const Result<void, OsError> opened = try_sequencer_device();
  return opened.ok() ? std::string(NO_MIDI_SYSTEM) : no_midi_system_text(opened.failure());
}

RtMidi::Api midi_api() { return alsa_sequencer_present() ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK; }

}  // namespace kvd
