#include <algorithm>
#include <iterator>

#include "engine/engine.hpp"

namespace kvd {
template <class F>
void Engine::change_connections(F&& f) {
  status_.with([&](ConnectionState& s) { f(s.shown); });
}

void Engine::port_failed(const std::string& failure) {
  const std::string text = failure + " - retrying...";
  change_connections([&](Connections& c) { c.output_error = text; });
  log_line("virtual port error: " + text);
  publish_status();
}

bool Engine::port_up(const std::string& name, std::uint64_t attempt, bool after_failure) {
  const bool shown = status_.with([&](ConnectionState& s) {
    if (s.lost_port_attempt == attempt) return false;
    s.shown.output = name;
    s.shown.output_error.reset();
    return true;
  });
  if (!shown) return false;
  if (after_failure) log_line("virtual port up - output ready");
  publish_status();
  // The keyboards may be listed only through the port's MIDI client (JACK):
  // look for them now rather than at the next scan.
  keyboard_requests_.raise();
  return true;
}

void Engine::port_lost(const std::string& reason, std::uint64_t attempt) {
  status_.with([&](ConnectionState& s) {
    s.lost_port_attempt = attempt;
    s.shown.output.reset();
    s.shown.output_error = reason;
  });
  log_line("virtual port lost: " + reason);
  publish_status();
}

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

void Engine::iphone_session(const std::string& name, bool connected) {
  // The card shows the phone that connected last among those still in
  // session. An end for a name not in session (a refused invitation) leaves
  // the card as it is.
  status_.with([&](ConnectionState& s) {
    if (connected) {
      s.iphones.push_back(name);
    } else if (const auto it = std::find(s.iphones.rbegin(), s.iphones.rend(), name);
               it != s.iphones.rend()) {
      s.iphones.erase(std::next(it).base());
    }
    s.shown.iphone.reset();
    if (!s.iphones.empty()) s.shown.iphone = s.iphones.back();
  });
  log_line("iPhone '" + name + (connected ? "' CONNECTED (wireless)" : "' disconnected"));
  publish_status();
}

void Engine::android_seen() {
  const bool first = status_.with([](ConnectionState& s) {
    if (s.shown.android_connected) return false;
    s.shown.android_connected = true;
    return true;
  });
  if (!first) return;
  log_line("Android phone connected (Wi-Fi)");
  publish_status();
}

}  // namespace kvd
