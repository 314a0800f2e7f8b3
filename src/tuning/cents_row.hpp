#pragma once

#include <array>
#include <cmath>

namespace kvd {

// How far each pitch class sounds from 12-tone equal temperament, in cents,
// indexed by pitch class (0 = C).
using CentsRow = std::array<double, 12>;

// The widest offset a pitch class may have: a semitone either way.
inline constexpr double CENTS_LIMIT = 100.0;

// Offsets are kept in tenths of a cent: finer than any ear, and a value
// written to a file reads back the same. What rounds to nothing is 0, never
// -0 (which JSON would show as -0.0).
inline double to_tenth_cent(double cents) { return std::round(cents * 10.0) / 10.0 + 0.0; }

}  // namespace kvd
