#include "midi/keyboard_worker.hpp"

#include <exception>

#include "engine/publication.hpp"
#include "engine/translation.hpp"
#include "midi/keyboard_choice.hpp"

namespace kvd {
namespace {

std::vector<std::string> names_of(const std::vector<PortEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Closes the open keyboard, if any, and empties the slot; true if there was one.
bool close_connection(Bridge& bridge) {
  return bridge.keyboard_connection.with([](std::unique_ptr<KeyboardConnection>& slot) {
    if (!slot) return false;
    slot->close();
    slot.reset();
    return true;
  });
}

}  // namespace

bool is_ignored_keyboard_message(std::span<const std::uint8_t> message) {
  return !message.empty() && (message[0] == 0xF1 || message[0] == 0xF8);
}

KeyboardDelivery keyboard_delivery(std::weak_ptr<Bridge> bridge) {
  return [bridge = std::move(bridge)](std::span<const std::uint8_t> message) {
    if (is_ignored_keyboard_message(message)) return;
    if (auto b = bridge.lock()) handle_keyboard_message(*b, message);
  };
}

KeyboardScanner::KeyboardScanner(std::shared_ptr<Bridge> bridge,
                                 std::shared_ptr<KeyboardInputs> inputs)
    : bridge_(std::move(bridge)), inputs_(std::move(inputs)) {}

void KeyboardScanner::scan() {
  std::vector<std::string> candidates = keyboard_candidates(names_of(inputs_->list()));
  if (candidates != previous_) {
    const bool was_empty = previous_.empty();
    previous_ = candidates;
    if (!was_empty) forget_connection_after_change();
  }
  const bool connected = bridge_->keyboard_connection.with(
      [](const std::unique_ptr<KeyboardConnection>& slot) { return slot != nullptr; });
  if (connected) return;

  bridge_->status.with([&](Status& s) { s.keyboards_available = candidates; });
  connect_choice(candidates);
  publish_status(*bridge_);
}

void KeyboardScanner::forget_connection_after_change() {
  // The keyboard may be the port that went away: drop it and choose afresh.
  if (!close_connection(*bridge_)) return;
  bridge_->status.with([](Status& s) { s.keyboard.reset(); });
  log_line(*bridge_, "MIDI ports changed - reconnecting the keyboard...");
}

void KeyboardScanner::connect_choice(const std::vector<std::string>& candidates) {
  const auto preferred =
      bridge_->preferred_keyboard.with([](const std::optional<std::string>& p) { return p; });
  const auto picked = choose_keyboard(candidates, preferred);
  if (!picked) return;

  // Listed again: the port may have gone since the first listing.
  std::optional<PortEntry> entry;
  for (auto& e : inputs_->list()) {
    if (e.name == *picked) {
      entry = std::move(e);
      break;
    }
  }
  if (!entry) return;

  std::unique_ptr<KeyboardConnection> connection =
      inputs_->open(*entry, keyboard_delivery(bridge_));
  if (!connection) {
    log_line(*bridge_, "keyboard '" + *picked + "' is held by another program (a DAW?) - waiting");
    return;
  }
  bridge_->keyboard_connection.with([&](std::unique_ptr<KeyboardConnection>& slot) {
    if (slot) slot->close();
    slot = std::move(connection);
  });
  bridge_->status.with([&](Status& s) { s.keyboard = *picked; });
  log_line(*bridge_, "keyboard connected: " + *picked);
  publish_status(*bridge_);
}

void keyboard_worker(std::shared_ptr<Bridge> bridge, std::shared_ptr<KeyboardInputs> inputs,
                     KeyboardWorkerOptions options) {
  KeyboardScanner scanner(bridge, std::move(inputs));
  do {
    try {
      scanner.scan();
    } catch (const std::exception& e) {
      // Nothing outside may end the worker; the next scan starts over.
      try {
        log_line(*bridge, std::string("keyboard scan failed: ") + e.what());
      } catch (...) {
      }
    } catch (...) {
    }
  } while (options.pause(options.scan_interval));
}

void select_keyboard(Bridge& bridge, std::string name) {
  bridge.preferred_keyboard.with(
      [&](std::optional<std::string>& preferred) { preferred = std::move(name); });
  close_connection(bridge);
  bridge.status.with([](Status& s) { s.keyboard.reset(); });
  publish_status(bridge);
}

}  // namespace kvd
