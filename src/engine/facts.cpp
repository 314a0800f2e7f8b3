#include "engine/facts.hpp"

#include "engine/publication.hpp"

namespace kvd {
namespace {

template <class F>
void change_status(Bridge& bridge, F&& f) {
  bridge.status.with([&](ConnectionState& s) { f(s.shown); });
}

}  // namespace

void port_failed(Bridge& bridge, const std::string& failure) {
  const std::string text = failure + " - retrying...";
  change_status(bridge, [&](Connections& c) { c.output_error = text; });
  log_line(bridge, "virtual port error: " + text);
  publish_status(bridge);
}

bool port_up(Bridge& bridge, const std::string& name, std::uint64_t attempt, bool after_failure) {
  const bool shown = bridge.status.with([&](ConnectionState& s) {
    if (s.lost_port_attempt == attempt) return false;
    s.shown.output = name;
    s.shown.output_error.reset();
    return true;
  });
  if (!shown) return false;
  if (after_failure) log_line(bridge, "virtual port up - output ready");
  publish_status(bridge);
  // The keyboards may be listed only through the port's MIDI client (JACK):
  // look for them now rather than at the next scan.
  bridge.keyboard_requests.raise();
  return true;
}

void port_lost(Bridge& bridge, const std::string& reason, std::uint64_t attempt) {
  bridge.status.with([&](ConnectionState& s) {
    s.lost_port_attempt = attempt;
    s.shown.output.reset();
    s.shown.output_error = reason;
  });
  log_line(bridge, "virtual port lost: " + reason);
  publish_status(bridge);
}

KeyboardPick keyboard_pick(Bridge& bridge) {
  return bridge.preference.with([](const KeyboardPreference& p) {
    return KeyboardPick{p.name, p.pick};
  });
}

void keyboard_ports_changed(Bridge& bridge) {
  change_status(bridge, [](Connections& c) { c.keyboard.reset(); });
  log_line(bridge, "MIDI ports changed - reconnecting the keyboard...");
}

void keyboards_listed(Bridge& bridge, std::vector<std::string> candidates) {
  change_status(bridge, [&](Connections& c) { c.keyboards_available = std::move(candidates); });
}

bool keyboard_connected(Bridge& bridge, const std::string& name, std::uint64_t pick) {
  // The pick is looked at before and after the name is shown. A choice made
  // before the second look takes the name back here; one made after it has
  // cleared the name itself and raised the request that makes the worker let
  // this keyboard go.
  if (keyboard_pick(bridge).pick != pick) return false;
  change_status(bridge, [&](Connections& c) { c.keyboard = name; });
  if (keyboard_pick(bridge).pick != pick) {
    change_status(bridge, [](Connections& c) { c.keyboard.reset(); });
    publish_status(bridge);
    return false;
  }
  log_line(bridge, "keyboard connected: " + name);
  publish_status(bridge);
  return true;
}

void keyboard_busy(Bridge& bridge, const std::string& name) {
  log_line(bridge, "keyboard '" + name + "' is held by another program (a DAW?) - waiting");
}

void keyboard_scan_failed(Bridge& bridge, const std::string& why) {
  log_line(bridge, "keyboard scan failed: " + why);
}

void iphone_session(Bridge& bridge, const std::string& name, bool connected) {
  change_status(bridge, [&](Connections& c) {
    if (connected) {
      c.iphone = name;
    } else {
      c.iphone.reset();
    }
  });
  log_line(bridge, "iPhone '" + name + (connected ? "' CONNECTED (wireless)" : "' disconnected"));
  publish_status(bridge);
}

void android_seen(Bridge& bridge) {
  const bool first = bridge.status.with([](ConnectionState& s) {
    if (s.shown.android_connected) return false;
    s.shown.android_connected = true;
    return true;
  });
  if (!first) return;
  log_line(bridge, "Android phone connected (Wi-Fi)");
  publish_status(bridge);
}

}  // namespace kvd
