#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kvd {

// A QR code's modules as text: one string per row, top row first, each as
// long as there are rows; '1' is a dark module and '0' a light one. No quiet
// zone: whoever draws it leaves the margin around it.
using QrRows = std::vector<std::string>;

// The QR code of a text (medium error correction, the smallest version that
// holds it), made by libqrencode. Fails for an empty text, one with a NUL
// byte, and one longer than the largest QR code holds.
Result<QrRows> make_qr_code(std::string_view text);

}  // namespace kvd
