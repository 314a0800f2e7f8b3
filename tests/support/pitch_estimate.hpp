#pragma once

#include <optional>
#include <span>

namespace kvd::testing {

// One sinusoidal component of a recording.
struct Partial {
  double hz = 0;
  double amplitude = 0;  // peak amplitude, in the samples' own units
};

// The strongest partial of a recording whose frequency lies strictly inside
// (low_hz, high_hz): the maximum of the Hann-windowed discrete-time Fourier
// transform, found on a quarter-bin grid and then refined continuously, so
// its precision is not bound to the bin spacing. On a steady tone of one
// second the estimate is within a few thousandths of a cent, other tones of
// a chord a few bins away included. Two partials less than a bin or two
// apart (a tempered fifth and a lower note's third harmonic) are one peak to
// it: what it measures must not hold such pairs.
// Nothing when the range holds no maximum of its own (the strongest point is
// at one of its ends: whatever is there lies outside it) or when that
// maximum is weaker than min_amplitude.
std::optional<Partial> strongest_partial(std::span<const float> samples, double sample_rate,
                                         double low_hz, double high_hz,
                                         double min_amplitude = 1e-4);

// How far hz lies above reference_hz, in cents.
double cents_between(double hz, double reference_hz);

// The root mean square of the samples; 0 for none.
double rms(std::span<const float> samples);

}  // namespace kvd::testing
