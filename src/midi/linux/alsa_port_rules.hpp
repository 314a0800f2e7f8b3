#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "midi/port_entry.hpp"

namespace kvd {

// What the ALSA sequencer says of one port, as the listing reads it.
struct AlsaPortInfo {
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
// clients (the virtual port, the open keyboard's RtMidi client) are ours as well.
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
std::optional<PortEntry> alsa_keyboard_entry(const AlsaPortInfo& port, const AlsaSelf& self);

// A sequencer port's address, client:port.
struct AlsaAddress {
  int client = -1;
  int port = -1;
  friend bool operator==(const AlsaAddress&, const AlsaAddress&) = default;
};

// The address in a listing entry's id ("20:0"); nullopt for any other text.
std::optional<AlsaAddress> alsa_address(std::string_view id);

// One event from the sequencer's announce port, as far as a subscription
// cares: the client or port it tells of (a client's port is -1), and for a
// subscription made or ended both of its ends.
struct AlsaAnnouncement {
  int type = 0;  // SND_SEQ_EVENT_*
  AlsaAddress about;
  AlsaAddress sender;
  AlsaAddress dest;
};

// Our subscription to a keyboard's port: the keyboard's port and, when known,
// the port of ours that reads it.
struct AlsaSubscription {
  AlsaAddress keyboard;
  std::optional<AlsaAddress> reader;
};

// Whether the announcement ends the subscription: the keyboard's port or
// client went, or came again (a device unplugged and plugged in again comes
// back at the same address, unsubscribed), our reader went, or the
// subscription itself was taken away. Other ports' comings and goings, and
// other programs' subscriptions to the keyboard, leave it alone.
bool ends_subscription(const AlsaAnnouncement& event, const AlsaSubscription& ours);

// Whether the announcement tells of a new reader of our output port: a
// subscription to read from it. One that ended and was made again counts
// again: the reader may have lost what it was told the first time.
bool adds_reader(const AlsaAnnouncement& event, AlsaAddress output);

}  // namespace kvd
