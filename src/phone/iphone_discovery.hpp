#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "net/ipv4.hpp"
#include "phone/local_addresses.hpp"
#include "phone/mdns_browser.hpp"

namespace kvd {

inline constexpr std::string_view APPLE_MIDI_SERVICE_TYPE = "_apple-midi._udp.local.";
inline constexpr std::string_view APPLE_MIDI_NAME_SUFFIX = "._apple-midi._udp.local.";
inline constexpr std::string_view MDNS_UNAVAILABLE = "mDNS unavailable: ";
inline constexpr std::string_view MDNS_AVAILABLE_AGAIN = "mDNS available again";

// What one AppleMIDI session is started with.
struct SessionStart {
  std::string name;
  net::Ipv4Address address = 0;
  std::uint16_t port = 0;
  std::shared_ptr<PhoneIntake> phone;
  std::shared_ptr<std::atomic<bool>> active;  // true at start
};
using SessionStarter = std::function<void(SessionStart)>;

// Runs applemidi_session_worker on a detached thread of its own. Should the
// session throw, its flag is cleared so that a later resolution starts anew.
void start_session_thread(SessionStart start);

struct IphoneDiscoveryOptions {
  MdnsBrowserFactory create_browser;  // required: the platform's browser
  LocalAddressSources local_sources = system_address_sources();
  SessionStarter start_session = start_session_thread;
};

// The service instance name: the full name with every "._apple-midi._udp.local." removed.
std::string service_instance_name(std::string_view fullname);

// The first IPv4 address that is not one of this computer's, in the browser's order.
std::optional<net::Ipv4Address> choose_address(const std::vector<MdnsAddress>& addresses,
                                               const std::vector<net::Ipv4Address>& local);

// Browses for AppleMIDI services for the rest of the run and starts one
// session per resolved service name that has no live session. Logs
// "mDNS unavailable: ..." or "mDNS browse failed: ..." and returns when
// browsing cannot start; returns silently when the browser's stream closes.
// While the browser is without its daemon, one "mDNS unavailable: ..." line
// when it goes and one "mDNS available again" when it is back.
void iphone_discovery_worker(std::shared_ptr<PhoneIntake> phone, IphoneDiscoveryOptions options);

}  // namespace kvd
