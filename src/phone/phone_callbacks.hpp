#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kvd {

// How iPhone discovery and its AppleMIDI sessions reach the rest of the
// program. Engine start-up makes them from the Bridge; each may be called from
// several session threads at once and must be safe for that.
struct phone_callbacks {
  // One log line, handed over as owned text.
  std::function<void(std::string line)> log;
  // One complete MIDI message, status byte first.
  std::function<void(std::span<const std::uint8_t> message)> midi;
  // A session opened (true) or ended or was refused (false).
  std::function<void(const std::string& name, bool connected)> connection;
};

}  // namespace kvd
