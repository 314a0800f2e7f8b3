#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "midi/port_entry.hpp"

namespace kvd {

// A port whose lower-cased name holds one of these is not a keyboard: network
// and loopback drivers, software synthesisers and Korvanda's own port.
inline constexpr std::array<std::string_view, 8> EXCLUDED_PORT_WORDS = {
    "loopmidi", "rtpmidi",   "network",      "iac driver",
    "iac bus",  "wavetable", "microsoft gs", "korvanda",
};

// Makers' and models' words, most wanted first.
inline constexpr std::array<std::string_view, 21> PREFERRED_KEYBOARD_WORDS = {
    "launchkey", "pa5",        "pa4",    "pa1",    "pa3",    "pa7",      "pa8",
    "pa9",       "genos",      "kronos", "korg",   "yamaha", "ketron",   "nord",
    "roland",    "keystation", "keylab", "oxygen", "impact", "usb midi", "usb-midi",
};

// Whether a port with this name may be a keyboard.
bool is_keyboard_candidate(std::string_view name);

// The listed ports that may be keyboards, in listing order.
std::vector<PortEntry> keyboard_candidates(std::vector<PortEntry> entries);

// Which candidate to connect while none is: with the user's choice, the first
// whose name contains it (case aside), among all candidates; without, among
// those that may be picked on their own only: the only one, else the first
// carrying a preferred word (word order first), skipping names that say
// "midiin" or "midiout". Returns the candidate's own name.
std::optional<std::string> choose_keyboard(const std::vector<PortEntry>& candidates,
                                           const std::optional<std::string>& preferred);

}  // namespace kvd
