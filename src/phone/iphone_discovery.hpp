#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "engine/phone_intake.hpp"
#include "net/ipv4.hpp"
#include "phone/applemidi_session_worker.hpp"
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
  // How the session ended, left there by whoever runs it; Running until then.
  std::shared_ptr<std::atomic<SessionEnd>> end =
      std::make_shared<std::atomic<SessionEnd>>(SessionEnd::Running);
  // Looking again for a phone lost without a word: an invitation that fails
  // is not reported (the loss was).
  bool again = false;
};
using SessionStarter = std::function<void(SessionStart)>;

// Runs applemidi_session_worker for `start` on the calling thread and leaves
// how it ended in `start.end`. Should the session throw, its flag is cleared
// and its end is Failed, so that it is looked for anew.
void run_session(const SessionStart& start, AppleMidiOptions options = {});

// run_session on a detached thread of its own, with the production options.
void start_session_thread(SessionStart start);

// How long a lost phone that answers none of the looks is looked for.
inline constexpr std::chrono::minutes LOOK_AGAIN_LIMIT{10};

// How discovery looks again for a phone whose open session ended without a
// goodbye (it fell silent, its port refused us): at most `check` after a
// session ends discovery knows, then it invites the phone again at its last
// address and port after `first_wait`, and after each unanswered round again
// (a round that fails inside counts as unanswered), the wait doubling up to
// `longest_wait`, until the phone answers, says no or withdraws its service,
// or a new resolution replaces the address. Once `give_up_after` has passed
// since the loss (or since a resolution that came during a round) no round
// starts: the phone is given up, and looked for again only when its service
// is resolved anew.
struct LookAgainTimes {
  std::chrono::milliseconds check{1000};
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds longest_wait{4000};
  std::chrono::milliseconds give_up_after{LOOK_AGAIN_LIMIT};
};

struct IphoneDiscoveryOptions {
  MdnsBrowserFactory create_browser;  // required: the platform's browser
  LocalAddressSources local_sources = system_address_sources();
  SessionStarter start_session = start_session_thread;
  std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  LookAgainTimes look_again;
};

// The service instance name: the full name with every "._apple-midi._udp.local." removed.
std::string service_instance_name(std::string_view fullname);

// The first IPv4 address that is not one of this computer's, in the browser's order.
std::optional<net::Ipv4Address> choose_address(const std::vector<MdnsAddress>& addresses,
                                               const std::vector<net::Ipv4Address>& local);

// Browses for AppleMIDI services for the rest of the run and starts one
// session per resolved service name that has no live session; looks again
// for a phone lost without a word (LookAgainTimes), logging
// "iPhone '<name>' lost - looking for it again at <address>:<port>" once per
// loss and, should it stay away,
// "iPhone '<name>' not found for 10 minutes - no longer looking for it" once
// (with the give-up time configured). Logs
// "mDNS unavailable: ..." or "mDNS browse failed: ..." and returns when
// browsing cannot start; returns silently when the browser's stream closes.
// While the browser is without its daemon, one "mDNS unavailable: ..." line
// when it goes and one "mDNS available again" when it is back.
void iphone_discovery_worker(std::shared_ptr<PhoneIntake> phone, IphoneDiscoveryOptions options);

}  // namespace kvd
