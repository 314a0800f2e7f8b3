#include "midi/keyboard_worker.hpp"

#include "base/exception_text.hpp"
#include "engine/midi_message.hpp"
#include "midi/keyboard_choice.hpp"

namespace kvd {
namespace {

std::vector<std::string> names_of(const std::vector<PortEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

}  // namespace

KeyboardDelivery keyboard_delivery(std::shared_ptr<KeyPath> keys,
                                   std::shared_ptr<VirtualPortSlot> output) {
  KeyboardDelivery d;
  d.play = [keys](std::span<const std::uint8_t> message, DawSink& out) {
    if (is_filtered_keyboard_message(message)) return;
    keys->handle_keyboard_message(message, out);
  };
  d.output = std::move(output);
  return d;
}

KeyboardScanner::KeyboardScanner(std::shared_ptr<KeyboardFacts> facts,
                                 std::shared_ptr<KeyPath> keys,
                                 std::shared_ptr<KeyboardInputs> inputs,
                                 std::shared_ptr<VirtualPortSlot> output)
    : facts_(std::move(facts)),
      keys_(std::move(keys)),
      inputs_(std::move(inputs)),
      output_(std::move(output)) {}

KeyboardScanner::~KeyboardScanner() { close_connection(); }

void KeyboardScanner::close_connection() {
  if (!connection_) return;
  connection_->close();
  connection_.reset();
}

void KeyboardScanner::scan() {
  // The user chose another keyboard since this one was opened: the choice
  // has cleared Status.keyboard already.
  if (connection_ && facts_->keyboard_pick().pick != connection_pick_) close_connection();
  // Its MIDI system went away under the keyboard: a restarted JACK server may
  // list a source of the same name, but this connection is dead.
  if (connection_ && connection_->lost()) {
    close_connection();
    facts_->keyboard_ports_changed();
  }

  const std::vector<PortEntry> candidates = keyboard_candidates(inputs_->list());
  std::vector<std::string> names = names_of(candidates);
  if (names != previous_) {
    const bool was_empty = previous_.empty();
    previous_ = names;
    // The keyboard may be the port that went away: drop it and choose afresh.
    if (!was_empty && connection_) {
      close_connection();
      facts_->keyboard_ports_changed();
    }
  }
  if (connection_) return;

  facts_->keyboards_listed(std::move(names));
  connect_choice(candidates);
  facts_->publish_status();
}

void KeyboardScanner::connect_choice(const std::vector<PortEntry>& candidates) {
  const KeyboardPick pick = facts_->keyboard_pick();
  const auto picked = choose_keyboard(candidates, pick.name);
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
      inputs_->open(*entry, keyboard_delivery(keys_, output_));
  if (!connection) {
    facts_->keyboard_busy(*picked);
    return;
  }
  if (!facts_->keyboard_connected(*picked, pick.pick)) {
    connection->close();  // opened for a choice the user has replaced meanwhile
    return;
  }
  connection_ = std::move(connection);
  connection_pick_ = pick.pick;
}

void keyboard_worker(std::shared_ptr<KeyboardFacts> facts, std::shared_ptr<KeyPath> keys,
                     std::shared_ptr<KeyboardInputs> inputs,
                     std::shared_ptr<VirtualPortSlot> output, KeyboardWorkerOptions options) {
  KeyboardScanner scanner(facts, std::move(keys), std::move(inputs), std::move(output));
  for (;;) {
    const std::uint64_t requests = facts->keyboard_requests().count();
    try {
      scanner.scan();
    } catch (...) {
      // Nothing outside may end the worker; the next scan starts over.
      facts->keyboard_scan_failed(current_exception_text());
    }
    const bool go_on = options.pause ? options.pause(options.scan_interval)
                                     : facts->keyboard_requests().wait_for(options.scan_interval,
                                                                           requests, options.stop);
    if (!go_on) return;
  }
}

}  // namespace kvd
