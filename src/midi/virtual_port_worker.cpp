#include "midi/virtual_port_worker.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "engine/publication.hpp"

namespace kvd {
namespace {

// Registered parameter 0 (pitch-bend sensitivity) set to 2 semitones and 0
// cents: the range that keyboard translation's bend values assume.
constexpr std::array<std::array<std::uint8_t, 3>, 4> BEND_RANGE_SETUP = {{
    {0xB0, 0x65, 0x00},
    {0xB0, 0x64, 0x00},
    {0xB0, 0x06, 0x02},
    {0xB0, 0x26, 0x00},
}};

void report_failure(Bridge& bridge, const std::string& failure) {
  const std::string text = failure + " - retrying...";
  bridge.status.with([&](Status& s) { s.output_error = text; });
  log_line(bridge, "virtual port error: " + text);
  publish_status(bridge);
}

// The MIDI system went away under the published port: the port now drops
// everything, so the window must not go on showing it as the output.
void report_lost(Bridge& bridge, const std::string& reason) {
  bridge.status.with([&](Status& s) {
    s.output.reset();
    s.output_error = reason;
  });
  log_line(bridge, "virtual port lost: " + reason);
  publish_status(bridge);
}

void bring_up(Bridge& bridge, const std::shared_ptr<VirtualPort>& port, bool failure_reported) {
  // Sent under the control lock so no translated key can reach the port first.
  bridge.control.with([&](ControlState&) {
    for (const auto& message : BEND_RANGE_SETUP) {
      port->send(message.data(), static_cast<std::uint32_t>(message.size()));
    }
  });
  bridge.output.with([&](std::shared_ptr<VirtualPort>& slot) { slot = port; });
  bridge.status.with([&](Status& s) {
    s.output = port->name();
    s.output_error.reset();
  });
  if (failure_reported) log_line(bridge, "virtual port up - output ready");
  publish_status(bridge);
}

}  // namespace

void virtual_port_worker(std::shared_ptr<Bridge> bridge, std::shared_ptr<VirtualPortDriver> driver,
                         VirtualPortWorkerOptions options) {
  const std::string name(VIRTUAL_PORT_NAME);
  std::optional<std::string> last_reported;
  const std::weak_ptr<Bridge> weak = bridge;
  const PortLostCallback on_lost = [weak](const std::string& reason) {
    if (auto b = weak.lock()) report_lost(*b, reason);
  };
  for (;;) {
    PortAttempt attempt;
    try {
      attempt = driver->open(name, on_lost);
    } catch (const std::exception& e) {
      attempt.failure = e.what();
    } catch (...) {
      attempt.failure = "unknown error";
    }
    if (attempt.handle) {
      bring_up(*bridge, std::make_shared<VirtualPort>(name, std::move(attempt.handle)),
               last_reported.has_value());
      return;
    }
    if (last_reported != attempt.failure) {
      last_reported = attempt.failure;
      report_failure(*bridge, attempt.failure);
    }
    if (!options.pause(options.retry_interval)) return;
  }
}

}  // namespace kvd
