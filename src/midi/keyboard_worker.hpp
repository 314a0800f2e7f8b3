#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/bridge.hpp"
#include "midi/keyboard_inputs.hpp"
#include "midi/worker_pause.hpp"

namespace kvd {

// Time code quarter frames (F1) and timing clocks (F8) never reach translation.
bool is_ignored_keyboard_message(std::span<const std::uint8_t> message);

// Hands each keyboard message but the ignored kinds to handle_keyboard_message.
// Holds the bridge weakly: a connection kept in the bridge must not keep it alive.
KeyboardDelivery keyboard_delivery(std::weak_ptr<Bridge> bridge);

// One scan after another, remembering the previous candidate list.
class KeyboardScanner {
 public:
  KeyboardScanner(std::shared_ptr<Bridge> bridge, std::shared_ptr<KeyboardInputs> inputs);
  // Lists the inputs, drops a connected keyboard when the candidates changed,
  // and while none is connected publishes the candidates and connects the choice.
  void scan();

 private:
  void forget_connection_after_change();
  void connect_choice(const std::vector<std::string>& candidates);

  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<KeyboardInputs> inputs_;
  std::vector<std::string> previous_;
};

struct KeyboardWorkerOptions {
  std::chrono::milliseconds scan_interval{2000};
  Pause pause = stoppable_pause();
};

// Scans at once and then after every interval, for the whole run (until the
// pause asks it to stop). Never throws.
void keyboard_worker(std::shared_ptr<Bridge> bridge, std::shared_ptr<KeyboardInputs> inputs,
                     KeyboardWorkerOptions options = {});

// What the user's choice of keyboard does: the name is remembered, the open
// keyboard closed and Status.keyboard cleared; the next scan connects the choice.
void select_keyboard(Bridge& bridge, std::string name);

}  // namespace kvd
