#include "phone/local_addresses.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, which must come first
#include <iphlpapi.h>
#include <windows.h>

#include "net/winsock.hpp"
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>

#include "base/environment.hpp"

namespace kvd {
namespace {

std::optional<std::string> system_host_name() {
#ifdef _WIN32
  net::ensure_winsock();
#endif
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  return std::string(name.data());
}

// The name with port 0, as a socket address lookup would take it.
std::vector<net::Ipv4Address> resolve_ipv4(const std::string& name) {
#ifdef _WIN32
  net::ensure_winsock();
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  std::vector<net::Ipv4Address> out;
  if (::getaddrinfo(name.c_str(), "0", &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;  // IPv6 results are of no use here
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    out.push_back(ntohl(in->sin_addr.s_addr));
  }
  ::freeaddrinfo(found);
  return out;
}

#ifdef _WIN32
// Every unicast IPv4 address of every adapter, whether it is up or not: an
// address of this computer stays one while its link is down.
std::vector<net::Ipv4Address> system_interface_addresses() {
  std::vector<net::Ipv4Address> out;
  constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                          GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  // The list can grow between the call that sizes it and the one that fills it.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, 0);
    result = GetAdaptersAddresses(AF_INET, FLAGS, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    for (const auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* address = u->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    }
  }
  return out;
}
#else
// Every IPv4 address of every interface, whether it is up or not: an address
// of this computer stays one while its link is down.
std::vector<net::Ipv4Address> system_interface_addresses() {
  std::vector<net::Ipv4Address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}
#endif

void add_once(std::vector<net::Ipv4Address>& list, net::Ipv4Address address) {
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

std::optional<std::string> valid_text(const LocalAddressSources& sources, const char* name) {
  auto value = sources.environment(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

LocalAddressSources system_address_sources() {
  return {environment_variable, system_interface_addresses, system_host_name, resolve_ipv4};
}

std::vector<net::Ipv4Address> local_address_list(const LocalAddressSources& sources) {
  if (local_allowed(sources)) return {};
  std::vector<net::Ipv4Address> local{net::IPV4_LOOPBACK};
  for (const auto address : sources.interface_addresses()) add_once(local, address);
  auto name = valid_text(sources, "COMPUTERNAME");
  if (!name) name = sources.host_name();
  if (name) {
    for (const auto address : sources.resolve(*name)) add_once(local, address);
  }
  return local;
}

bool local_allowed(const LocalAddressSources& sources) {
  return valid_text(sources, "KVD_ALLOW_LOCAL").has_value();
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    constexpr char32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SHORTEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace kvd
