#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "net/ipv4.hpp"

namespace kvd {

using Ipv6Address = std::array<std::uint8_t, 16>;  // network byte order
using MdnsAddress = std::variant<net::Ipv4Address, Ipv6Address>;

// One event of a browse, in the order the browser reports them. Only a
// resolved service carries addresses and a port. A browser that depends on a
// service of the system (Avahi's daemon) says when that goes away
// (Unavailable, with the reason in `error`) and when it is back and browsing
// again (Available); services it then finds are reported anew.
struct MdnsEvent {
  enum class Kind { ServiceFound, ServiceRemoved, ServiceResolved, Other, Unavailable, Available };
  Kind kind = Kind::Other;
  // The instance name, a dot, then the service type: "Studio iPhone._apple-midi._udp.local."
  std::string fullname;
  std::vector<MdnsAddress> addresses;
  std::uint16_t port = 0;
  // A resolved service that the browser knows to be announced by this computer
  // itself. Only a browser that can tell sets it (Avahi can; dnsapi cannot).
  bool local = false;
  std::string error = {};  // why the browser is Unavailable
};

// An mDNS/DNS-SD browser on every network interface, used by one thread.
class MdnsBrowser {
 public:
  virtual ~MdnsBrowser() = default;
  // Starts browsing for one service type, written with its domain
  // ("_apple-midi._udp.local."); the error text when that fails.
  virtual Result<void> browse(std::string_view service_type) = 0;
  // The next event of the browse, waiting at most `wait` (as long as it takes
  // without one): an event of kind Other when the wait ran out, nullopt once
  // the stream of events has closed.
  virtual std::optional<MdnsEvent> next_event(
      std::optional<std::chrono::milliseconds> wait = std::nullopt) = 0;
};

// A browser, or why none could be created.
using MdnsBrowserResult = Result<std::unique_ptr<MdnsBrowser>>;
using MdnsBrowserFactory = std::function<MdnsBrowserResult()>;

}  // namespace kvd
