#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "engine/phone_control.hpp"
#include "engine/publication.hpp"
#include "engine/translation.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using testing::BridgeFixture;
using testing::Bytes;

// Keyboard, phone and window threads hammer one Bridge. Run under the TSan
// build this shows the locks cover every shared field; in every build it shows
// that each note-off releases the very note its note-on played, whatever the
// phone did to the transpose in between.
TEST(Concurrency, KeyboardPhoneAndWindowShareOneBridge) {
  BridgeFixture fix;
  auto clock = std::make_shared<SteadyClock>();
  auto bridge = Bridge::create(fix.emitter, clock);
  bridge->output.with([&](std::shared_ptr<VirtualPort>& slot) {
    slot = std::make_shared<VirtualPort>("Korvanda",
                                         std::make_unique<testing::RecordingPortHandle>(fix.port));
  });

  constexpr int kKeyboardOps = 6000;
  std::vector<Bytes> played;  // the keyboard thread's input, in order
  std::atomic<bool> keyboard_done{false};

  std::thread keyboard([&] {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> held;
    for (int i = 0; i < kKeyboardOps; ++i) {
      Bytes m;
      if (!held.empty() && (held.size() > 5 || rng() % 2 == 0)) {
        const std::size_t at = rng() % held.size();
        m = {static_cast<std::uint8_t>(rng() % 2 ? 0x80 : 0x90), held[at], 0};
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        std::uint8_t key = static_cast<std::uint8_t>(36 + rng() % 48);
        if (std::find(held.begin(), held.end(), key) != held.end()) continue;
        held.push_back(key);
        m = {0x90, key, 100};
      }
      handle_keyboard_message(*bridge, m);
      played.push_back(m);
    }
    keyboard_done = true;
  });

  std::thread phone([&] {
    std::mt19937 rng(11);
    handle_phone_message(*bridge, Bytes{0xB0, 101, 0});
    handle_phone_message(*bridge, Bytes{0xB0, 100, 2});
    while (!keyboard_done) {
      handle_phone_message(*bridge, Bytes{0xB1, 6, static_cast<std::uint8_t>(40 + rng() % 49)});
      handle_phone_message(*bridge, Bytes{0xB2, 20, static_cast<std::uint8_t>(rng() % 128)});
    }
  });

  std::thread window([&] {
    while (!keyboard_done) {
      publish_status(*bridge);
      const Status s = status_snapshot(*bridge);
      EXPECT_GE(s.transpose, TRANSPOSE_MIN);
      EXPECT_LE(s.transpose, TRANSPOSE_MAX);
    }
  });

  keyboard.join();
  phone.join();
  window.join();

  // Replay the keyboard's input against what reached the port: a press sent a
  // bend and a note-on, a release one note-off.
  const auto sent = fix.port->messages();
  std::map<std::uint8_t, std::uint8_t> sounding;
  std::size_t at = 0;
  for (const Bytes& in : played) {
    const std::uint8_t key = in[1];
    if (in[0] == 0x90 && in[2] != 0) {
      ASSERT_LT(at + 1, sent.size());
      EXPECT_EQ(sent[at][0], 0xE0);
      const Bytes& on = sent[at + 1];
      ASSERT_EQ(on[0], 0x90);
      EXPECT_LE(std::abs(on[1] - key), TRANSPOSE_MAX);
      sounding[key] = on[1];
      at += 2;
    } else {
      ASSERT_LT(at, sent.size());
      ASSERT_TRUE(sounding.count(key));
      EXPECT_EQ(sent[at], (Bytes{0x80, sounding[key], 0})) << "release of key " << int(key);
      sounding.erase(key);
      at += 1;
    }
  }
  EXPECT_EQ(at, sent.size());

  // Only the phone thread changed the set and the transpose, so once it has
  // published its last change the mirror equals the control state.
  const ControlState c = bridge->control.with([](const ControlState& s) { return s; });
  const Status s = status_snapshot(*bridge);
  EXPECT_TRUE(s.flats == c.flats);
  EXPECT_EQ(s.transpose, c.transpose);
}

}  // namespace
}  // namespace kvd
