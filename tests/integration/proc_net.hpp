#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kvd::testing {

// One socket of this network namespace as the kernel's table lists it
// (/proc/net/udp or /proc/net/tcp: addresses as "0100007F:2331", ports and
// queues in hex).
struct SocketEntry {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t unsent_bytes = 0;  // tx_queue: written, not yet taken by the peer
};

// The first socket in the table with the local port and, if given, the
// remote port; none when there is no such socket.
inline std::optional<SocketEntry> find_socket_entry(const std::string& table_path,
                                                    std::uint16_t local_port,
                                                    std::optional<std::uint16_t> remote_port = {}) {
  const auto hex_after_colon = [](const std::string& field) {
    const auto colon = field.find(':');
    return colon == std::string::npos ? 0UL : std::stoul(field.substr(colon + 1), nullptr, 16);
  };
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    SocketEntry entry;
    entry.local_port = static_cast<std::uint16_t>(hex_after_colon(local));
    entry.remote_port = static_cast<std::uint16_t>(hex_after_colon(remote));
    entry.unsent_bytes =
        static_cast<std::uint32_t>(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
    if (entry.local_port == local_port && (!remote_port || entry.remote_port == *remote_port)) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace kvd::testing
