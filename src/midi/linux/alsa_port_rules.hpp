#pragma once

#include <optional>
#include <string>

#include "midi/port_entry.hpp"

namespace kvd {

// What the ALSA sequencer says of one port, as the listing reads it.
struct AlsaPortFacts {
  int client = 0;
  int port = 0;
  std::string client_name;
  std::string port_name;
  // A kernel client is a driver's: a sound card's or USB device's MIDI port,
  // or the snd-seq-dummy "Midi Through" loop. A user client is a program's.
  bool kernel_client = false;
  int client_pid = -1;      // the program's process id; -1 when not known
  unsigned capability = 0;  // SND_SEQ_PORT_CAP_* bits
  unsigned type = 0;        // SND_SEQ_PORT_TYPE_* bits
};

// The listing's side: its own sequencer client and this process, whose other
// clients (the virtual port, the open keyboard's input) are ours as well.
struct AlsaSelf {
  int client = -1;
  int pid = -1;
};

// The listing entry for a port a keyboard could be played into, or nullopt
// for a port that is none: the sequencer's own, "Midi Through", ours, one that
// cannot be subscribed to for reading, is not to be exported, or is no MIDI
// port at all. The name is "client:port" by their names, as RtMidi shows it;
// the id the "client:port" address. A driver's port may be picked on its
// own; another program's only when the user chooses it.
std::optional<PortEntry> alsa_keyboard_entry(const AlsaPortFacts& port, const AlsaSelf& self);

}  // namespace kvd
