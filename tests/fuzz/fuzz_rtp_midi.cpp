// libFuzzer target: one datagram from the network through decode_rtp_midi.
// The datagram is copied into a buffer of exactly its size, so AddressSanitizer
// catches any read past its end.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "phone/rtp_midi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> datagram(data, data + size);
  std::size_t messages = 0;
  kvd::decode_rtp_midi(std::span<const std::uint8_t>(datagram),
                       [&](std::span<const std::uint8_t> m) {
                         ++messages;
                         // Every message starts with a status byte and is no
                         // longer than the datagram it came from.
                         if (m.empty() || !(m[0] & 0x80) || m.size() > size) __builtin_trap();
                         if (m[0] != 0xF0 && m.size() != 1 + kvd::midi_data_length(m[0])) {
                           __builtin_trap();
                         }
                       });
  // Each message moves the walk on by at least one byte of the list.
  if (messages > size) __builtin_trap();
  return 0;
}
