#include "midi/keyboard_worker.hpp"

#include "base/exception_text.hpp"
#include "engine/facts.hpp"
#include "engine/midi_message.hpp"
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

}  // namespace

KeyboardDelivery keyboard_delivery(std::shared_ptr<Bridge> bridge,
                                   std::shared_ptr<DawOutput> output) {
  KeyboardDelivery d;
  d.translate = [bridge](std::span<const std::uint8_t> message) {
    if (midi::is_filtered_keyboard_message(message)) return DawBytes{};
    return handle_keyboard_message(*bridge, message);
  };
  d.send = [output](const DawBytes& bytes) {
    if (output) output->send(bytes);
  };
  return d;
}

KeyboardScanner::KeyboardScanner(std::shared_ptr<Bridge> bridge,
                                 std::shared_ptr<KeyboardInputs> inputs,
                                 std::shared_ptr<DawOutput> output)
    : bridge_(std::move(bridge)), inputs_(std::move(inputs)), output_(std::move(output)) {}

KeyboardScanner::~KeyboardScanner() { close_connection(); }

void KeyboardScanner::close_connection() {
  if (!connection_) return;
  connection_->close();
  connection_.reset();
}

void KeyboardScanner::scan() {
  // The user chose another keyboard since this one was opened: the choice
  // has cleared Status.keyboard already.
  if (connection_ && keyboard_pick(*bridge_).pick != connection_pick_) close_connection();
  // Its MIDI system went away under the keyboard: a restarted JACK server may
  // list a source of the same name, but this connection is dead.
  if (connection_ && connection_->lost()) {
    close_connection();
    keyboard_ports_changed(*bridge_);
  }

  const std::vector<PortEntry> candidates = keyboard_candidates(inputs_->list());
  std::vector<std::string> names = names_of(candidates);
  if (names != previous_) {
    const bool was_empty = previous_.empty();
    previous_ = names;
    // The keyboard may be the port that went away: drop it and choose afresh.
    if (!was_empty && connection_) {
      close_connection();
      keyboard_ports_changed(*bridge_);
    }
  }
  if (connection_) return;

  keyboards_listed(*bridge_, std::move(names));
  connect_choice(candidates);
  publish_status(*bridge_);
}

void KeyboardScanner::connect_choice(const std::vector<PortEntry>& candidates) {
  const KeyboardPick pick = keyboard_pick(*bridge_);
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
      inputs_->open(*entry, keyboard_delivery(bridge_, output_));
  if (!connection) {
    keyboard_busy(*bridge_, *picked);
    return;
  }
  if (!keyboard_connected(*bridge_, *picked, pick.pick)) {
    connection->close();  // opened for a choice the user has replaced meanwhile
    return;
  }
  connection_ = std::move(connection);
  connection_pick_ = pick.pick;
}

void keyboard_worker(std::shared_ptr<Bridge> bridge, std::shared_ptr<KeyboardInputs> inputs,
                     std::shared_ptr<DawOutput> output, KeyboardWorkerOptions options) {
  KeyboardScanner scanner(bridge, std::move(inputs), std::move(output));
  for (;;) {
    const std::uint64_t requests = bridge->keyboard_requests.count();
    try {
      scanner.scan();
    } catch (...) {
      // Nothing outside may end the worker; the next scan starts over.
      keyboard_scan_failed(*bridge, current_exception_text());
    }
    const bool go_on = options.pause ? options.pause(options.scan_interval)
                                     : bridge->keyboard_requests.wait_for(options.scan_interval,
                                                                          requests, options.stop);
    if (!go_on) return;
  }
}

}  // namespace kvd
