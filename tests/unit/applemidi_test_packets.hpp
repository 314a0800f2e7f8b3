#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvd::testing {

// An AppleMIDI command packet of the given size: 0xFF 0xFF, the two-letter
// command, then zeros for the test to fill in.
inline std::vector<std::uint8_t> command(const char (&name)[3], std::size_t size = 16) {
  std::vector<std::uint8_t> b(size, 0);
  b[0] = b[1] = 0xFF;
  b[2] = static_cast<std::uint8_t>(name[0]);
  b[3] = static_cast<std::uint8_t>(name[1]);
  return b;
}

}  // namespace kvd::testing
