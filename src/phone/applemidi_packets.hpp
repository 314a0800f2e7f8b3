#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kvd {

// AppleMIDI session packets start with 0xFF 0xFF and a two-letter command.
enum class AppleMidiCommand : std::uint16_t {
  Invitation = 0x494E,  // "IN"
  Accepted = 0x4F4B,    // "OK"
  Refused = 0x4E4F,     // "NO"
  Bye = 0x4259,         // "BY"
  ClockSync = 0x434B,   // "CK"
};

inline constexpr std::uint32_t APPLEMIDI_PROTOCOL_VERSION = 2;
inline constexpr char APPLEMIDI_SESSION_NAME[] = "Korvanda";
inline constexpr std::size_t CLOCK_SYNC_SIZE = 36;

struct ClockSync {
  std::uint32_t ssrc = 0;
  std::uint8_t count = 0;
  std::uint64_t timestamp1 = 0;
  std::uint64_t timestamp2 = 0;
  std::uint64_t timestamp3 = 0;
  friend bool operator==(const ClockSync&, const ClockSync&) = default;
};

using ClockSyncPacket = std::array<std::uint8_t, CLOCK_SYNC_SIZE>;

// True for a datagram of at least 4 bytes starting 0xFF 0xFF: a session
// command, not an RTP-MIDI packet.
bool is_applemidi_command(std::span<const std::uint8_t> datagram);
// The command word (bytes 2 and 3) of such a datagram, whatever it is.
std::optional<std::uint16_t> applemidi_command(std::span<const std::uint8_t> datagram);
bool is_command(std::span<const std::uint8_t> datagram, AppleMidiCommand command);

// A CK packet of at least 36 bytes, or nullopt.
std::optional<ClockSync> parse_clock_sync(std::span<const std::uint8_t> datagram);

// IN with version 2, the token, the SSRC and "Korvanda" with its zero byte.
std::vector<std::uint8_t> build_invitation(std::uint32_t token, std::uint32_t ssrc);
ClockSyncPacket build_clock_sync(const ClockSync& sync);

}  // namespace kvd
