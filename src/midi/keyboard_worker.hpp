#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/worker_pause.hpp"
#include "engine/key_path.hpp"
#include "engine/keyboard_facts.hpp"
#include "midi/keyboard_ports.hpp"
#include "midi/virtual_port.hpp"

namespace kvd {

// Runs each keyboard message through the engine and, for backends that do
// not play into the port themselves, sends the result through the virtual port.
KeyboardDelivery keyboard_delivery(std::shared_ptr<KeyPath> keys,
                                   std::shared_ptr<VirtualPort> port);

// One scan after another, remembering the previous candidate list. Owns the
// open keyboard: only the worker's thread opens and closes it.
class KeyboardScanner {
 public:
  KeyboardScanner(std::shared_ptr<KeyboardFacts> facts, std::shared_ptr<KeyPath> keys,
                  std::shared_ptr<KeyboardPorts> ports, std::shared_ptr<VirtualPort> port);
  ~KeyboardScanner();
  KeyboardScanner(const KeyboardScanner&) = delete;
  KeyboardScanner& operator=(const KeyboardScanner&) = delete;

  // Lets go of a keyboard opened for an older choice of the user's, whose
  // connection is lost (its MIDI system gone, its port unplugged or
  // replugged) or that is no longer listed, logging the change but for a
  // choice; lists the keyboard ports, publishes the candidates when they changed or
  // none is connected, and while none is connected connects the choice. Every
  // keyboard let go has its held notes ended at the DAW.
  void scan();
  bool connected() const { return connection_ != nullptr; }

 private:
  void close_connection();
  void close_changed_connection();
  void connect_choice(const std::vector<PortEntry>& candidates);

  std::shared_ptr<KeyboardFacts> facts_;
  std::shared_ptr<KeyPath> keys_;
  std::shared_ptr<KeyboardPorts> ports_;
  std::shared_ptr<VirtualPort> port_;
  std::vector<std::string> previous_;
  std::unique_ptr<KeyboardConnection> connection_;
  std::uint64_t connection_pick_ = 0;
  PortEntry connected_;  // the open keyboard as it was listed
};

struct KeyboardWorkerOptions {
  std::chrono::milliseconds scan_interval{2000};
  std::stop_token stop;
  // How the worker waits between scans; empty: until the interval is over,
  // the user picks a keyboard, or stop is requested. Tests record the waits.
  Pause pause;
};

// Scans at once and then after every interval, or at once when the user picks
// a keyboard, for the whole run (until stop). Never throws.
void keyboard_worker(std::shared_ptr<KeyboardFacts> facts, std::shared_ptr<KeyPath> keys,
                     std::shared_ptr<KeyboardPorts> ports, std::shared_ptr<VirtualPort> port,
                     KeyboardWorkerOptions options = {});

}  // namespace kvd
