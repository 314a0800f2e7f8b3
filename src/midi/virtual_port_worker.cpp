#include "midi/virtual_port_worker.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/exception_text.hpp"

namespace kvd {
namespace {

PortAttempt try_open(VirtualPortDriver& driver, const std::string& name, PortLostCallback on_lost) {
  try {
    return driver.open(name, std::move(on_lost));
  } catch (...) {
    // The port worker's thread: nothing may escape it; a driver that throws
    // has failed this attempt.
    return Failure{current_exception_text()};
  }
}

}  // namespace

void virtual_port_worker(std::shared_ptr<PortFacts> facts,
                         std::shared_ptr<VirtualPortDriver> driver,
                         std::shared_ptr<VirtualPort> port, VirtualPortWorkerOptions options) {
  const std::string& name = port->name();
  std::optional<std::string> last_reported;
  bool lost_before = false;  // the MIDI system took a port of this run away
  const std::weak_ptr<PortFacts> weak = facts;
  // The attempt whose port the MIDI system took away last, set by the
  // driver's thread.
  const auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (std::uint64_t attempt = 1;; ++attempt) {
    PortAttempt opened = try_open(*driver, name, [weak, lost, attempt](const std::string& reason) {
      if (auto f = weak.lock()) f->port_lost(reason, attempt);
      lost->store(attempt);
    });
    if (opened.ok()) {
      std::unique_ptr<VirtualPortHandle> handle = std::move(opened).value();
      // The set-up goes to the handle before it is in the port, so no key
      // can reach the DAW ahead of it.
      VirtualPortHandle& setup = *handle;
      facts->open_output(setup, [&] {
        setup.ready();
        port->install(std::move(handle));
      });
      (void)facts->port_up(name, attempt, last_reported.has_value() || lost_before);
      // The port lives until its MIDI system goes away (a JACK server that
      // stops); it is looked at once per watch interval.
      bool watched = false;
      while (lost->load() != attempt) {
        if (port->take_new_reader()) facts->daw_connected();
        if (!options.pause(options.watch_interval)) return;
        watched = true;
      }
      // Keys are dropped from here until the next handle is in; the dead one
      // is closed outside the output lock.
      port->close();
      lost_before = true;
      // The window shows the loss now: the next failure is news again.
      last_reported.reset();
      // A port that was up for a while is opened again at once, as at
      // start-up; one lost while it came up waits first.
      if (watched) continue;
    } else {
      const std::string& failure = opened.failure().description;
      if (last_reported != failure) {
        last_reported = failure;
        facts->port_failed(failure);
      }
    }
    if (!options.pause(options.retry_interval)) return;
  }
}

}  // namespace kvd
