#include "pitch_estimate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace kvd::testing {
namespace {

constexpr double RATE = 48000;
constexpr std::size_t ONE_SECOND = 48000;

double equal_tempered(double key) { return 440 * std::pow(2.0, (key - 69) / 12); }
double shifted(double hz, double cents) { return hz * std::pow(2.0, cents / 1200); }

// A steady tone: its partials at whole multiples of hz, with these amplitudes
// (the first is the fundamental's), and the phase given.
struct Tone {
  double hz = 0;
  std::vector<double> partials;
  double phase = 0;
};

std::vector<float> render(const std::vector<Tone>& tones, std::size_t length, double noise = 0) {
  std::vector<double> mix(length, 0.0);
  for (const Tone& t : tones) {
    for (std::size_t k = 0; k < t.partials.size(); ++k) {
      const double w = 2 * std::numbers::pi * t.hz * static_cast<double>(k + 1) / RATE;
      for (std::size_t i = 0; i < length; ++i) {
        mix[i] += t.partials[k] * std::sin(w * static_cast<double>(i) + t.phase * (k + 1));
      }
    }
  }
  std::mt19937 random(7);
  std::normal_distribution<double> hiss(0, noise > 0 ? noise : 1);
  std::vector<float> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = static_cast<float>(mix[i] + (noise > 0 ? hiss(random) : 0));
  }
  return out;
}

// The partial found between cents_below and cents_above around hz.
std::optional<Partial> around(const std::vector<float>& samples, double hz, double cents_below,
                              double cents_above) {
  return strongest_partial(samples, RATE, shifted(hz, -cents_below), shifted(hz, cents_above));
}

// ---- Lone sines: their frequency, wherever they lie in the searched range ----

struct SineCase {
  const char* name;
  double hz;
  double phase;
  // Where the searched range's centre lies, in cents from the tone.
  double centre_offset_cents;
};

class LoneSine : public ::testing::TestWithParam<SineCase> {};

TEST_P(LoneSine, IsFoundWithinAHundredthOfACent) {
  const SineCase& c = GetParam();
  const auto samples = render({{c.hz, {0.2}, c.phase}}, ONE_SECOND);
  const double centre = shifted(c.hz, c.centre_offset_cents);
  const auto found = around(samples, centre, 150, 150);
  ASSERT_TRUE(found.has_value());
  EXPECT_NEAR(cents_between(found->hz, c.hz), 0, 0.01) << found->hz;
  EXPECT_NEAR(found->amplitude, 0.2, 0.002);
}

INSTANTIATE_TEST_SUITE_P(
    Tones, LoneSine,
    ::testing::Values(SineCase{"low_a", 110, 0.3, 0}, SineCase{"middle_c", 261.6255653, 1.1, 40},
                      SineCase{"e_half_flat", shifted(329.6275569, -50), 2.0, -60},
                      SineCase{"a440_off_the_grid", 440.0037, 0.0, 97},
                      SineCase{"b_half_flat", shifted(493.8833013, -50), 4.0, -120},
                      SineCase{"high", 1500.3, 5.5, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Organ-like tones in chords: each fundamental beside the other tones ----

struct ChordCase {
  const char* name;
  std::vector<double> cents;  // each note's pitch, in cents above MIDI note 0
  double search_cents;        // the range searched around each note, each way
};

class ChordTone : public ::testing::TestWithParam<ChordCase> {};

TEST_P(ChordTone, EachFundamentalIsFoundWithinATwentiethOfACent) {
  const ChordCase& c = GetParam();
  std::vector<Tone> tones;
  double phase = 0.4;
  for (const double cents : c.cents) {
    // Strong upper partials, as a drawbar organ has; the fundamental not the strongest.
    tones.push_back({equal_tempered(cents / 100), {0.05, 0.08, 0.04, 0.03, 0.02, 0.015}, phase});
    phase += 1.3;
  }
  const auto samples = render(tones, ONE_SECOND, 1e-3);
  for (const Tone& t : tones) {
    SCOPED_TRACE(t.hz);
    const auto found = around(samples, t.hz, c.search_cents, c.search_cents);
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(cents_between(found->hz, t.hz), 0, 0.05) << found->hz;
  }
}

INSTANTIATE_TEST_SUITE_P(Chords, ChordTone,
                         ::testing::Values(ChordCase{"c_e_half_flat_g", {6000, 6350, 6700}, 150},
                                           ChordCase{"d_f_b_half_flat", {6200, 6500, 7050}, 150},
                                           ChordCase{"e_half_flat_beside_f", {6350, 6500}, 70},
                                           ChordCase{
                                               "flat_and_natural_of_one_key", {6350, 6400}, 24},
                                           ChordCase{"low_g_under_e_half_flat", {5500, 6350}, 150}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What it can tell apart, and what it must not report ----

TEST(PitchEstimate, TwoTonesOneCentApartMeasureOneCentApart) {
  const double low = 329.6275569;
  const double high = shifted(low, 1);
  const auto a = around(render({{low, {0.1, 0.05}, 0.2}}, ONE_SECOND), low, 100, 100);
  const auto b = around(render({{high, {0.1, 0.05}, 2.2}}, ONE_SECOND), low, 100, 100);
  ASSERT_TRUE(a && b);
  EXPECT_NEAR(cents_between(b->hz, a->hz), 1.0, 0.01);
}

TEST(PitchEstimate, SilenceHasNoPartial) {
  const std::vector<float> silence(ONE_SECOND, 0.0f);
  EXPECT_FALSE(around(silence, 440, 100, 100).has_value());
  EXPECT_FALSE(strongest_partial({}, RATE, 400, 480).has_value());
}

TEST(PitchEstimate, AToneJustOutsideTheRangeIsNotReportedAsItsEdge) {
  const auto samples = render({{440, {0.2}, 0.0}}, ONE_SECOND);
  // The tone lies 30 cents above the range's top and 30 below its bottom.
  EXPECT_FALSE(around(samples, shifted(440, -80), 50, 50).has_value());
  EXPECT_FALSE(around(samples, shifted(440, 80), 50, 50).has_value());
}

TEST(PitchEstimate, AToneBelowTheAmplitudeAskedForIsNotReported) {
  const auto samples = render({{440, {1e-5}, 0.0}}, ONE_SECOND);
  EXPECT_FALSE(strongest_partial(samples, RATE, 400, 480, 1e-4).has_value());
  const auto found = strongest_partial(samples, RATE, 400, 480, 1e-6);
  ASSERT_TRUE(found.has_value());
  EXPECT_NEAR(found->hz, 440, 0.01);
}

TEST(PitchEstimate, CentsAndLevel) {
  EXPECT_DOUBLE_EQ(cents_between(440, 220), 1200);
  EXPECT_NEAR(cents_between(shifted(300, -50), 300), -50, 1e-9);
  EXPECT_NEAR(rms(render({{100, {0.5}, 0.0}}, ONE_SECOND)), 0.5 / std::sqrt(2.0), 1e-4);
  EXPECT_EQ(rms({}), 0);
}

}  // namespace
}  // namespace kvd::testing
