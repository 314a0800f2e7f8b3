// The Engine as the KeyPath: keyboard messages in, DAW bytes out, and the
// keyboard's let-go.
#include "engine/key_path.hpp"

#include "engine/engine.hpp"
#include "engine/translation.hpp"

namespace kvd {

void Engine::handle_keyboard_message(std::span<const std::uint8_t> message, DawSink& out) noexcept {
  bool queued = false;
  control_.with([&](ControlState& c) {
    if (c.keys_ended) return;
    const Translation t = translate_keyboard_message(c, *clock_, message);
    // Sent under the control lock, so the DAW gets keys and the engine's own
    // messages (a set-up, a retuning) in the order they were made.
    out.send_all(t.daw);
    if (t.event) {
      publish_event_locked(*t.event, c);
      queued = true;
    }
  });
  if (queued) events_.wake();
}

DawBytes Engine::handle_keyboard_message(std::span<const std::uint8_t> message) noexcept {
  DawBytes daw;
  handle_keyboard_message(message, daw);
  return daw;
}

// Both end what the DAW holds from the keyboard.
void Engine::keyboard_let_go(DawSink& out) noexcept {
  control_.with([&](ControlState& c) { c.voicing.let_go(out); });
}

void Engine::let_go_before_end(KeysAfter after, std::chrono::milliseconds limit) noexcept {
  control_.with([&](ControlState& c) {
    c.voicing.let_go(output());
    if (after == KeysAfter::Dropped) c.keys_ended = true;
  });
  if (output_) output_->drain(limit);
}

}  // namespace kvd
