// The Engine as the KeyboardFacts: what the keyboard worker reports and asks.
#include "engine/keyboard_facts.hpp"

#include "engine/engine.hpp"

namespace kvd {

KeyboardPick Engine::keyboard_pick() {
  return pick_.with([](const KeyboardPick& p) { return p; });
}

void Engine::keyboard_ports_changed() {
  change_connections([](Connections& c) { c.keyboard.reset(); });
  log_line("MIDI ports changed - reconnecting the keyboard...");
}

void Engine::keyboards_listed(std::vector<std::string> candidates) {
  change_connections([&](Connections& c) { c.keyboards_available = std::move(candidates); });
}

bool Engine::keyboard_connected(const std::string& name, std::uint64_t pick) {
  // The pick is looked at before and after the name is shown. A choice made
  // before the second look takes the name back here; one made after it has
  // cleared the name itself and raised the request that makes the worker let
  // this keyboard go.
  if (keyboard_pick().pick != pick) return false;
  change_connections([&](Connections& c) { c.keyboard = name; });
  if (keyboard_pick().pick != pick) {
    change_connections([](Connections& c) { c.keyboard.reset(); });
    publish_status();
    return false;
  }
  log_line("keyboard connected: " + name);
  publish_status();
  return true;
}

void Engine::keyboard_busy(const std::string& name) {
  log_line("keyboard '" + name + "' is held by another program (a DAW?) - waiting");
}

void Engine::keyboard_scan_failed(const std::string& why) {
  log_line("keyboard scan failed: " + why);
}

void Engine::publish_status() {
  events_.push_status();
  events_.wake();
}

WakeSignal& Engine::keyboard_requests() { return keyboard_requests_; }

}  // namespace kvd
