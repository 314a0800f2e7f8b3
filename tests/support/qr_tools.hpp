#pragma once

// Real tools that check a QR code from outside the program: zbarimg
// (zbar-tools) reads codes from images, as a phone's camera app would, and
// qrencode is libqrencode's own command-line tool, whose drawing of a code
// shows its rows in their order. Both are Linux programs; a Windows test
// under Wine runs them through the peer relay (tests/windows/peer_relay.py).
#include <optional>
#include <string>

#include "shell/qr_code.hpp"

namespace kvd::testing {

// Why zbarimg, or the qrencode tool, cannot run here; nullopt when it can.
std::optional<std::string> qr_decoder_missing();
std::optional<std::string> qrencode_tool_missing();

// What zbarimg reads from a code drawn as a greyscale image: dark modules
// black, light ones white, four modules of quiet zone around it, each module
// PIXELS_PER_MODULE pixels square. Only QR codes are looked for; the first
// line read, or nullopt when no code is found.
inline constexpr int PIXELS_PER_MODULE = 4;
std::optional<std::string> read_qr_code(const QrRows& rows);

// The code of `text` as the qrencode tool draws it (medium error correction,
// no quiet zone), one row per line, top first, as rows of '0'/'1'.
QrRows qrencode_tool_rows(const std::string& text);

}  // namespace kvd::testing
