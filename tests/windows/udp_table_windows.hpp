#pragma once

// Whether some socket of this machine (of the test's network namespace,
// under Wine) is bound to a UDP port, as the system's UDP table lists it:
// the Windows counterpart of reading /proc/net/udp. Looks without binding.

#include <winsock2.h>
// after winsock2.h
#include <iphlpapi.h>

#include <cstdint>
#include <vector>

namespace kvd::testing {

inline bool udp_port_bound(std::uint16_t port) {
  ULONG size = 0;
  std::vector<std::uint8_t> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.resize(size);
    const DWORD rc = GetExtendedUdpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                         AF_INET, UDP_TABLE_BASIC, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) continue;  // the table grew meanwhile
    if (rc != NO_ERROR) return false;
    const auto* table = reinterpret_cast<const MIB_UDPTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) return true;
    }
    return false;
  }
  return false;
}

}  // namespace kvd::testing
