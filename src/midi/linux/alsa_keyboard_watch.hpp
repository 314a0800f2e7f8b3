#pragma once

#include <memory>
#include <vector>

#include "midi/linux/alsa_port_rules.hpp"

typedef struct _snd_seq snd_seq_t;             // as alsa-lib declares it
typedef struct snd_seq_event snd_seq_event_t;  // as alsa-lib declares it

namespace kvd {

// Watches our subscription to a keyboard's port from a client of its own
// ("Korvanda keyboard watch"), whose one port hears the sequencer's announce
// port. A device unplugged and plugged in again quickly comes back at the
// same address, listed under the same name, but the sequencer has dropped
// our subscription with the old port: the announcements tell, and so does
// the subscription missing when asked for.
class AlsaKeyboardWatch {
 public:
  // Null when the sequencer will not give the client or its subscription to
  // the announce port; the keyboard then plays unwatched.
  static std::unique_ptr<AlsaKeyboardWatch> start(AlsaAddress keyboard, const char* reader_name);
  ~AlsaKeyboardWatch();
  AlsaKeyboardWatch(const AlsaKeyboardWatch&) = delete;
  AlsaKeyboardWatch& operator=(const AlsaKeyboardWatch&) = delete;

  // True once the subscription has ended; it stays so. Reads the
  // announcements that came since the last look, without waiting.
  bool ended() noexcept;

 private:
  AlsaKeyboardWatch(snd_seq_t* seq, AlsaSubscription watched);
  bool still_subscribed();

  snd_seq_t* seq_;
  AlsaSubscription watched_;
  bool ended_ = false;
};

// A sequencer client of this process, by the thread id the sequencer gives
// for its opener: true as well when it gives none (-1), where the name
// alone has to tell.
bool alsa_client_of_this_process(int pid);

// Has a port of seq's client (made once: port is -1 until then, and keeps
// the port after) hear the sequencer's announce port; false when the
// sequencer refuses either, to be asked again later. seq reads the
// announcements as events from then on.
bool alsa_listen_to_announcements(snd_seq_t* seq, int& port);

// What an announcement from the sequencer's announce port tells.
AlsaAnnouncement alsa_announcement(const snd_seq_event_t& event);

// The ports subscribed to read from port, asked through seq.
std::vector<AlsaAddress> alsa_port_readers(snd_seq_t* seq, AlsaAddress port);

}  // namespace kvd
