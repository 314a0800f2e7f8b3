#include "midi/linux/alsa_port_rules.hpp"

#include <alsa/asoundlib.h>

namespace kvd {
namespace {

// The client number the kernel reserves for snd-seq-dummy ("Midi Through");
// alsa-lib names only the system client's.
constexpr int DUMMY_CLIENT = 14;
constexpr const char* DUMMY_CLIENT_NAME = "Midi Through";

constexpr unsigned READABLE = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
// The kinds of port RtMidi opens; listing others would offer ports that
// cannot be connected.
constexpr unsigned MIDI_TYPES =
    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_APPLICATION;

bool is_midi_through(const AlsaPortFacts& port) {
  return port.kernel_client &&
         (port.client == DUMMY_CLIENT || port.client_name == DUMMY_CLIENT_NAME);
}

bool is_ours(const AlsaPortFacts& port, const AlsaSelf& self) {
  return port.client == self.client || (self.pid > 0 && port.client_pid == self.pid);
}

}  // namespace

std::optional<PortEntry> alsa_keyboard_entry(const AlsaPortFacts& port, const AlsaSelf& self) {
  if (port.client == SND_SEQ_CLIENT_SYSTEM) return std::nullopt;
  if ((port.capability & READABLE) != READABLE) return std::nullopt;
  if ((port.capability & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) return std::nullopt;
  if ((port.type & MIDI_TYPES) == 0) return std::nullopt;
  if (is_midi_through(port) || is_ours(port, self)) return std::nullopt;
  return PortEntry{port.client_name + ":" + port.port_name,
                   std::to_string(port.client) + ":" + std::to_string(port.port),
                   port.kernel_client ? AutoPick::Allowed : AutoPick::UserOnly};
}

}  // namespace kvd
