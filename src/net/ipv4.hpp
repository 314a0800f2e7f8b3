#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvd::net {

// An IPv4 address in host byte order: 127.0.0.1 is 0x7F000001.
using Ipv4Address = std::uint32_t;

inline constexpr Ipv4Address IPV4_ANY = 0;
inline constexpr Ipv4Address IPV4_LOOPBACK = 0x7F000001;

struct Ipv4Endpoint {
  Ipv4Address address = IPV4_ANY;
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// Dotted decimal: "192.168.1.20".
std::string ipv4_text(Ipv4Address address);
// The address written in dotted decimal, or nullopt for anything else.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);

}  // namespace kvd::net
