#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "midi/keyboard_ports.hpp"

typedef struct _snd_seq snd_seq_t;  // as alsa-lib declares it

namespace kvd {

// The ALSA sequencer's ports a keyboard could be played into (see
// alsa_keyboard_entry), in the sequencer's order, listed through one client
// of ours: opened at the first listing and kept for the run, since a client
// opened and closed at every scan shows as churn to a DAW watching the
// sequencer. A client that stops answering is closed and another one opened.
class AlsaPortListing {
 public:
  AlsaPortListing() = default;
  ~AlsaPortListing();
  AlsaPortListing(const AlsaPortListing&) = delete;
  AlsaPortListing& operator=(const AlsaPortListing&) = delete;

  // nullopt when the machine has no sequencer or it cannot be opened.
  std::optional<std::vector<PortEntry>> list();

 private:
  std::optional<std::vector<PortEntry>> query(snd_seq_t* seq);
  void close_client();

  std::mutex lock_;
  snd_seq_t* seq_ = nullptr;  // under lock_
};

// Whether a sequencer client of this name exists (asked through a client
// opened for the question); false when the sequencer cannot be asked.
bool alsa_client_exists(const std::string& name);

// Opens the keyboard: subscribes an RtMidi input to the port listed now under entry's name and id.
KeyboardOpening open_alsa_keyboard(const PortEntry& entry, KeyboardDelivery deliver);

// Splits RtMidi's ALSA port name "Client:Port 20:0" into the name before the
// last space and the address after it.
PortEntry alsa_port_entry(const std::string& rtmidi_name);

}  // namespace kvd
