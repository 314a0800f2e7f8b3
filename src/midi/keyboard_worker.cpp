#include "midi/keyboard_worker.hpp"

#include <algorithm>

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
                                   std::shared_ptr<VirtualPort> port) {
  KeyboardDelivery d;
  d.play = [keys](std::span<const std::uint8_t> message, DawSink& out) {
    if (is_filtered_keyboard_message(message)) return;
    keys->handle_keyboard_message(message, out);
  };
  d.output = std::move(port);
  return d;
}

KeyboardScanner::KeyboardScanner(std::shared_ptr<KeyboardFacts> facts,
                                 std::shared_ptr<KeyPath> keys,
                                 std::shared_ptr<KeyboardPorts> ports,
                                 std::shared_ptr<VirtualPort> port)
    : facts_(std::move(facts)),
      keys_(std::move(keys)),
      ports_(std::move(ports)),
      port_(std::move(port)) {}

KeyboardScanner::~KeyboardScanner() { close_connection(); }

void KeyboardScanner::close_connection() {
  if (!connection_) return;
  connection_->close();
  connection_.reset();
  // Nothing of the old keyboard follows now: whatever it still holds at the
  // DAW ends here, and the next keyboard starts with an empty key table.
  keys_->keyboard_let_go(*port_);
}

void KeyboardScanner::close_changed_connection() {
  close_connection();
  facts_->keyboard_ports_changed();
}

void KeyboardScanner::scan() {
  // The user chose another keyboard since this one was opened: the choice
  // has cleared Status.keyboard already.
  if (connection_ && facts_->keyboard_pick().pick != connection_pick_) close_connection();
  // The connection itself is dead: its MIDI system went away (a restarted
  // JACK server may list a keyboard port of the same name), or its port was
  // unplugged or replugged under the same name between two scans.
  if (connection_ && connection_->lost()) close_changed_connection();

  const std::vector<PortEntry> candidates = keyboard_candidates(ports_->list());
  std::vector<std::string> names = names_of(candidates);
  // The keyboard went, or another port now has its name: choose afresh.
  if (connection_ &&
      std::find(candidates.begin(), candidates.end(), connected_) == candidates.end()) {
    close_changed_connection();
  }
  const bool list_changed = names != previous_;
  if (list_changed) previous_ = names;
  if (connection_) {
    // Other ports came or went: the keyboard stays, the window's list follows.
    if (list_changed) {
      facts_->keyboards_listed(std::move(names));
      facts_->publish_status();
    }
    return;
  }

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
  for (auto& e : ports_->list()) {
    if (e.name == *picked) {
      entry = std::move(e);
      break;
    }
  }
  if (!entry) return;

  KeyboardDelivery delivery = keyboard_delivery(keys_, port_);
  delivery.look_now = [facts = facts_] { facts->keyboard_requests().raise(); };
  KeyboardOpening opened = ports_->open(*entry, std::move(delivery));
  if (!opened.ok()) {
    // Whatever the backend says, the user is told what is most likely: another
    // program holds the keyboard, and it is tried again at the next scan.
    facts_->keyboard_busy(*picked);
    return;
  }
  std::unique_ptr<KeyboardConnection> connection = std::move(opened).value();
  if (!facts_->keyboard_connected(*picked, pick.pick)) {
    // Opened for a choice the user has replaced meanwhile.
    connection->close();
    keys_->keyboard_let_go(*port_);
    return;
  }
  connection_ = std::move(connection);
  connection_pick_ = pick.pick;
  connected_ = std::move(*entry);
}

void keyboard_worker(std::shared_ptr<KeyboardFacts> facts, std::shared_ptr<KeyPath> keys,
                     std::shared_ptr<KeyboardPorts> ports, std::shared_ptr<VirtualPort> port,
                     KeyboardWorkerOptions options) {
  KeyboardScanner scanner(facts, std::move(keys), std::move(ports), std::move(port));
  for (;;) {
    const std::uint64_t requests = facts->keyboard_requests().count();
    try {
      scanner.scan();
    } catch (...) {
      // A thread's body: nothing may escape it; the next scan starts over.
      facts->keyboard_scan_failed(current_exception_text());
    }
    const bool go_on = options.pause ? options.pause(options.scan_interval)
                                     : facts->keyboard_requests().wait_for(options.scan_interval,
                                                                           requests, options.stop);
    if (!go_on) return;
  }
}

}  // namespace kvd
