#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ipv4.hpp"

namespace kvd {

// Where the list of this computer's own addresses comes from; tests put fixed
// answers in place of the environment, the interfaces, the host name and the
// resolver.
struct LocalAddressSources {
  // The variable's bytes, or nullopt when it is not set.
  std::function<std::optional<std::string>(const char* name)> environment;
  // The IPv4 addresses of this computer's network interfaces, in the system's
  // order (getifaddrs on Linux, GetAdaptersAddresses on Windows).
  std::function<std::vector<net::Ipv4Address>()> interface_addresses;
  // The computer's name when COMPUTERNAME gives none (gethostname on Linux).
  std::function<std::optional<std::string>()> host_name;
  // The IPv4 addresses the system resolver gives for a name, in its order.
  std::function<std::vector<net::Ipv4Address>(const std::string& name)> resolve;
};

// The environment, the interface list, gethostname and getaddrinfo.
LocalAddressSources system_address_sources();

// The IPv4 addresses that count as this computer: none at all when
// KVD_ALLOW_LOCAL is set (to any valid UTF-8, the empty text included),
// otherwise 127.0.0.1, then every address of the interfaces, then what the
// computer's name resolves to, each address once, where it first came. The
// name is COMPUTERNAME when that is set and valid UTF-8, else the host name.
// The name alone is not enough: Debian, for one, maps the host name to
// 127.0.1.1, which says nothing of the addresses the computer is reached at.
std::vector<net::Ipv4Address> local_address_list(const LocalAddressSources& sources);

// Whether services of this computer may be connected: KVD_ALLOW_LOCAL is set
// to valid UTF-8, the empty text included.
bool local_allowed(const LocalAddressSources& sources);

bool is_valid_utf8(std::string_view text);

}  // namespace kvd
