#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/keyboard_ports.hpp"
#include "midi/virtual_port_driver.hpp"

namespace kvd {

// Text of the one line that says the JACK server went away under the port.
inline constexpr const char* JACK_OUTPUT_LOST = "JACK server stopped - output to the DAW lost";

// Korvanda's in port: the input port of its client that the open keyboard
// is connected to.
inline constexpr const char* JACK_KEYBOARD_PORT = "keyboard";

class OpenJackClient;

// Korvanda's one client on a JACK server, shared by the virtual port driver
// and the keyboard ports. It is open while the port handle it gave out lives:
// a client called like the port, with the MIDI output port of that name and
// the input port "keyboard". JACK's process callback hands each message that
// arrives at "keyboard" to the open keyboard's translation and writes the DAW's
// bytes into the output port in the same cycle, at the message's own frame,
// after whatever was sent through the handle (the port's set-up messages).
class JackClient {
 public:
  // Opens the client and its two ports under name. Sending through the handle
  // never waits or allocates: a message that does not fit (the server
  // stalled) is dropped, and once the server has gone every message is
  // dropped and on_lost is told, once, from a thread of our own. Translated
  // keys go out once the handle's ready() was called.
  PortAttempt open_port(const std::string& name, PortLostCallback on_lost);

  // The server's MIDI output ports (the keyboard ports a keyboard plays into) but
  // our own, in the server's order, name and id both the full "client:port"
  // name; empty while the client is not open or its server is gone.
  std::vector<PortEntry> list_keyboard_ports();

  // Connects the keyboard port to our in port "keyboard" and has the process callback
  // translate through deliver; its send is never used. Fails while the client
  // is not open, or when the keyboard port is gone or JACK refuses. Closing is safe
  // after the server has died.
  KeyboardOpening connect_keyboard(const PortEntry& entry, KeyboardDelivery deliver);

 private:
  std::shared_ptr<OpenJackClient> current();

  std::mutex lock_;
  std::weak_ptr<OpenJackClient> open_;  // the client of the live port handle
};

}  // namespace kvd
