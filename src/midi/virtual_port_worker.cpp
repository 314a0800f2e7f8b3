#include "midi/virtual_port_worker.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "base/exception_text.hpp"
#include "engine/facts.hpp"
#include "engine/midi_message.hpp"

namespace kvd {
namespace {

// Pitch-bend sensitivity 2 semitones and 0 cents: the range keyboard
// translation's bend values assume.
constexpr auto BEND_RANGE_SETUP = midi::rpn_messages(midi::PITCH_BEND_SENSITIVITY, 2, 0);

PortAttempt try_open(VirtualPortDriver& driver, const std::string& name, PortLostCallback on_lost) {
  try {
    return driver.open(name, std::move(on_lost));
  } catch (...) {
    return Failure{current_exception_text()};
  }
}

}  // namespace

void virtual_port_worker(std::shared_ptr<Bridge> bridge, std::shared_ptr<VirtualPortDriver> driver,
                         std::shared_ptr<DawOutput> output, VirtualPortWorkerOptions options) {
  const std::string name(VIRTUAL_PORT_NAME);
  std::optional<std::string> last_reported;
  const std::weak_ptr<Bridge> weak = bridge;
  for (std::uint64_t attempt = 1;; ++attempt) {
    PortAttempt opened = try_open(*driver, name, [weak, attempt](const std::string& reason) {
      if (auto b = weak.lock()) port_lost(*b, reason, attempt);
    });
    if (opened.ok()) {
      auto port = std::make_shared<VirtualPort>(name, std::move(opened).value());
      // The set-up goes out before the port is in the slot, so no key can
      // reach the DAW ahead of it.
      for (const auto& message : BEND_RANGE_SETUP) {
        port->send(message.data(), static_cast<std::uint32_t>(message.size()));
      }
      port->ready();
      output->install(port);
      (void)port_up(*bridge, name, attempt, last_reported.has_value());
      return;
    }
    const std::string& failure = opened.failure().description;
    if (last_reported != failure) {
      last_reported = failure;
      port_failed(*bridge, failure);
    }
    if (!options.pause(options.retry_interval)) return;
  }
}

}  // namespace kvd
