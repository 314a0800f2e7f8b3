/*
 * Finds the strongest sinusoid in a frequency band, and measures levels and pitch distances.
 * strongest_partial windows the samples once, then asks WindowedSpectrum for the magnitude at
 * chosen frequencies, first on an even grid over the band and then inside a shrinking bracket
 * around the best grid point. Each magnitude call walks the whole recording, so the cost grows
 * with both its length and the number of grid points.
 */
#include "pitch_estimate.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace kvd::testing {
namespace {

// The windowed samples and the transform's magnitude at any frequency.
class WindowedSpectrum {
 public:
  WindowedSpectrum(std::span<const float> samples, double sample_rate)
      : sample_rate_(sample_rate), windowed_(samples.size()) {
    const double n = static_cast<double>(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The half-sample offset makes the window symmetric: with n = 16 the first and last weights
      // are both about 0.0096, and none is zero.
      const double w =
          0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(i) + 0.5) / n);
      windowed_[i] = w * samples[i];
      window_sum_ += w;
    }
  }

  // |X(hz)|, summed with a rotating phasor that is renormalised now and
  // then so that its length stays 1 over long recordings.
  double magnitude(double hz) const {
    const double step = -2 * std::numbers::pi * hz / sample_rate_;
    const std::complex<double> turn(std::cos(step), std::sin(step));
    std::complex<double> phasor(1, 0);
    std::complex<double> sum(0, 0);
    for (std::size_t i = 0; i < windowed_.size(); ++i) {
      sum += windowed_[i] * phasor;
      phasor *= turn;
      // Repeated multiplication lets rounding errors build up in the phasor's length, which would
      // scale later samples; every 1024 samples it is divided out.
      if ((i & 1023) == 1023) phasor /= std::abs(phasor);
    }
    return std::abs(sum);
  }

  // A sinusoid's peak amplitude from the magnitude at its frequency.
  double amplitude(double magnitude) const {
    // A real sinusoid puts half its amplitude at the positive frequency, weighted by the window's
    // sum, hence the factor 2.
    return window_sum_ > 0 ? 2 * magnitude / window_sum_ : 0;
  }
  double bin_hz() const { return sample_rate_ / static_cast<double>(windowed_.size()); }

 private:
  double sample_rate_;
  std::vector<double> windowed_;
  double window_sum_ = 0;
};

}  // namespace

std::optional<Partial> strongest_partial(std::span<const float> samples, double sample_rate,
                                         double low_hz, double high_hz, double min_amplitude) {
  // Written as a negated comparison so that a NaN bound is rejected too.
  if (samples.size() < 16 || sample_rate <= 0 || !(low_hz < high_hz)) return std::nullopt;
  const WindowedSpectrum spectrum(samples, sample_rate);
  const double step = spectrum.bin_hz() / 4;
  // Rounding up keeps the spacing at or below a quarter bin with both band ends on the grid: one
  // second of samples and a band of 430 to 450 Hz give 20 / 0.25 + 1 = 81 points.
  const int points = static_cast<int>(std::ceil((high_hz - low_hz) / step)) + 1;
  if (points < 3) return std::nullopt;
  const double spacing = (high_hz - low_hz) / (points - 1);
  int best = 0;
  // Below any magnitude, so the first point is always taken; silence leaves best at 0 and ends in
  // nullopt.
  double best_magnitude = -1;
  for (int i = 0; i < points; ++i) {
    const double m = spectrum.magnitude(low_hz + i * spacing);
    if (m > best_magnitude) {
      best_magnitude = m;
      best = i;
    }
  }
  if (best == 0 || best == points - 1) return std::nullopt;

  // Golden-section search between the grid neighbours: within a quarter bin
  // of the grid's best point the main lobe has one maximum.
  const double ratio = (std::sqrt(5.0) - 1) / 2;
  double a = low_hz + (best - 1) * spacing;
  double b = low_hz + (best + 1) * spacing;
  double c = b - ratio * (b - a);
  double d = a + ratio * (b - a);
  double mc = spectrum.magnitude(c);
  double md = spectrum.magnitude(d);
  // The bracket stops at a relative width of 1e-7, about 0.0002 cents. Each pass reuses one inner
  // point and its magnitude, so it costs a single new transform.
  while (b - a > 1e-7 * b) {
    if (mc > md) {
      b = d;
      d = c;
      md = mc;
      c = b - ratio * (b - a);
      mc = spectrum.magnitude(c);
    } else {
      a = c;
      c = d;
      mc = md;
      d = a + ratio * (b - a);
      md = spectrum.magnitude(d);
    }
  }
  const double hz = (a + b) / 2;
  const double amplitude = spectrum.amplitude(spectrum.magnitude(hz));
  if (amplitude < min_amplitude) return std::nullopt;
  return Partial{hz, amplitude};
}

double cents_between(double hz, double reference_hz) { return 1200 * std::log2(hz / reference_hz); }

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace kvd::testing
