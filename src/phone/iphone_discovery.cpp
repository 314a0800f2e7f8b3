#include "phone/iphone_discovery.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/detached_thread.hpp"
#include "phone/applemidi_session_worker.hpp"

namespace kvd {

void start_session_thread(SessionStart start) {
  start_detached("AppleMIDI session", [start = std::move(start)] {
    try {
      applemidi_session_worker(start.name, start.address, start.port, start.phone, start.active);
    } catch (...) {
      start.active->store(false);
      throw;
    }
  });
}

std::string service_instance_name(std::string_view fullname) {
  std::string name(fullname);
  for (auto at = name.find(APPLE_MIDI_NAME_SUFFIX); at != std::string::npos;
       at = name.find(APPLE_MIDI_NAME_SUFFIX, at)) {
    name.erase(at, APPLE_MIDI_NAME_SUFFIX.size());
  }
  return name;
}

std::optional<net::Ipv4Address> choose_address(const std::vector<MdnsAddress>& addresses,
                                               const std::vector<net::Ipv4Address>& local) {
  for (const auto& address : addresses) {
    const auto* v4 = std::get_if<net::Ipv4Address>(&address);
    if (v4 == nullptr) continue;
    if (std::find(local.begin(), local.end(), *v4) != local.end()) continue;
    return *v4;
  }
  return std::nullopt;
}

void iphone_discovery_worker(std::shared_ptr<PhoneIntake> phone, IphoneDiscoveryOptions options) {
  auto created = options.create_browser();
  if (!created.ok()) {
    phone->log_line(std::string(MDNS_UNAVAILABLE) + created.failure().description);
    return;
  }
  const std::unique_ptr<MdnsBrowser> browser = std::move(created).value();
  if (const auto browsing = browser->browse(APPLE_MIDI_SERVICE_TYPE); !browsing.ok()) {
    phone->log_line("mDNS browse failed: " + browsing.failure().description);
    return;
  }
  const std::vector<net::Ipv4Address> local = local_address_list(options.local_sources);
  const bool allow_local = local_allowed(options.local_sources);
  // The flag of the session last started for each name; entries are replaced, never removed.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> sessions;

  bool available = true;  // the browser's daemon; one line each time that changes

  while (auto event = browser->next_event()) {
    if (event->kind == MdnsEvent::Kind::Unavailable) {
      if (available) phone->log_line(std::string(MDNS_UNAVAILABLE) + event->error);
      available = false;
      continue;
    }
    if (event->kind == MdnsEvent::Kind::Available) {
      if (!available) phone->log_line(std::string(MDNS_AVAILABLE_AGAIN));
      available = true;
      continue;
    }
    // A service that leaves is not acted on: its session ends by its own rules.
    if (event->kind != MdnsEvent::Kind::ServiceResolved) continue;
    std::string name = service_instance_name(event->fullname);
    const auto live = sessions.find(name);
    if (live != sessions.end() && live->second->load()) continue;
    // A service the browser knows to be this computer's own counts as one at a
    // local address, whatever address it gives.
    if (event->local && !allow_local) continue;
    const auto address = choose_address(event->addresses, local);
    if (!address) continue;
    phone->log_line("found '" + name + "' at " + net::ipv4_text(*address) + ":" +
                    std::to_string(event->port) + " - connecting...");
    auto active = std::make_shared<std::atomic<bool>>(true);
    sessions[name] = active;
    options.start_session({std::move(name), *address, event->port, phone, std::move(active)});
  }
}

}  // namespace kvd
