#pragma once

#include <cstdint>
#include <span>

#include "engine/daw_bytes.hpp"

namespace kvd {

// The key path, for keyboard backends: one keyboard message in, the DAW bytes
// handed to out (a bend and its note-on back to back), under the control lock
// so that they leave in order with the engine's own messages to the DAW.
// Allocates nothing and waits on nothing but short locks held for a few
// steps; safe on a real-time thread as long as out is. The Engine's side of
// it is in key_path.cpp.
class KeyPath {
 public:
  virtual void handle_keyboard_message(std::span<const std::uint8_t> message,
                                       DawSink& out) noexcept = 0;
  // The keyboard was let go (unplugged, replaced, another one chosen, its
  // port lost): every note the DAW still holds from it gets its note-off, a
  // pedal that is down is released, and the key table is emptied for the next
  // keyboard, all handed to out under the control lock. The caller makes sure
  // no message of that keyboard follows. Nothing held: nothing sent.
  virtual void keyboard_let_go(DawSink& out) noexcept = 0;

 protected:
  ~KeyPath() = default;
};

}  // namespace kvd
