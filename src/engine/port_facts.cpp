// The Engine as the PortFacts: what the virtual port worker reports.
#include "engine/port_facts.hpp"

#include "engine/engine.hpp"

namespace kvd {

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

void Engine::open_output(DawSink& port, const std::function<void()>& take_keys) {
  control_.with([&](ControlState& c) {
    c.voicing.write_setup(port);
    take_keys();
  });
}

void Engine::daw_connected() {
  control_.with([&](ControlState& c) { c.voicing.write_setup(output()); });
}

}  // namespace kvd
