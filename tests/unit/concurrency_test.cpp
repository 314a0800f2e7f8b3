#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <utility>

#include "engine/maqam_presets.hpp"
#include "engine/phone_control.hpp"
#include "engine/translation.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using testing::EngineProbe;

using testing::Bytes;
using testing::EngineFixture;

// Keyboard, phone and window threads hammer one Engine. Run under the TSan
// build this shows the locks cover every shared field; in every build it shows
// that each note-off releases the very note its note-on played, whatever the
// phone did to the transpose in between.
TEST(Concurrency, KeyboardPhoneAndWindowShareOneBridge) {
  EngineFixture fix;
  auto clock = std::make_shared<SteadyClock>();
  auto engine = Engine::create(fix.emitter, clock);
  std::jthread publisher([&](std::stop_token stop) { engine->run_ui_publisher(stop); });

  constexpr int KEYBOARD_OPS = 6000;
  std::vector<Bytes> played;  // the keyboard thread's input, in order
  std::atomic<bool> keyboard_done{false};
  // The keyboard starts once the phone and the window have each made a
  // round, so that the three overlap even when the keyboard alone would be
  // done before the others were scheduled.
  std::atomic<int> others_going{0};

  std::thread keyboard([&] {
    while (others_going < 2) std::this_thread::yield();
    std::mt19937 rng(7);
    std::vector<std::uint8_t> held;
    for (int i = 0; i < KEYBOARD_OPS; ++i) {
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
      fix.virtual_port->send_all(EngineProbe::handle_keyboard_message(*engine, m));
      played.push_back(m);
    }
    keyboard_done = true;
  });

  std::thread phone([&] {
    std::mt19937 rng(11);
    engine->handle_phone_message(Bytes{0xB0, 101, 0});
    engine->handle_phone_message(Bytes{0xB0, 100, 2});
    bool first = true;
    while (first || !keyboard_done) {
      engine->handle_phone_message(Bytes{0xB1, 6, static_cast<std::uint8_t>(40 + rng() % 49)});
      engine->handle_phone_message(Bytes{0xB2, 20, static_cast<std::uint8_t>(rng() % 128)});
      if (std::exchange(first, false)) ++others_going;
    }
  });

  std::thread window([&] {
    bool first = true;
    while (first || !keyboard_done) {
      engine->publish_status();
      const Status s = engine->get_status();
      EXPECT_GE(s.transpose, TRANSPOSE_MIN);
      EXPECT_LE(s.transpose, TRANSPOSE_MAX);
      if (std::exchange(first, false)) ++others_going;
    }
  });

  keyboard.join();
  phone.join();
  window.join();
  publisher.request_stop();
  publisher.join();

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

  // Once everything is published, the last status shows the control state.
  const ControlState c =
      EngineProbe::control(*engine).with([](const ControlState& s) { return s; });
  const auto statuses = fix.emitter->payloads_of("status");
  ASSERT_FALSE(statuses.empty());
  const auto last = nlohmann::json::parse(statuses.back());
  EXPECT_EQ(last["transpose"], c.transpose);
  std::vector<int> flats;
  c.flats.for_each([&](std::uint8_t pc) { flats.push_back(pc); });
  EXPECT_EQ(last["flats"], nlohmann::json(flats));
}

// What a key played now sounds like: the transpose and the quarter-flat
// pitch classes, read off the bytes the DAW gets for one press of each class.
struct Played {
  int transpose = 0;
  std::vector<int> flats;
};
Played played_state(Engine& engine) {
  Played p;
  for (std::uint8_t key = 60; key < 72; ++key) {
    const DawBytes out = EngineProbe::handle_keyboard_message(engine, Bytes{0x90, key, 1});
    EngineProbe::handle_keyboard_message(engine, Bytes{0x80, key, 0});
    const auto bend = out.message(0);
    const auto on = out.message(1);
    if (bend[2] == 0x30) p.flats.push_back(key - 60);
    p.transpose = on[1] - key;
  }
  return p;
}

// Phones, the window and the keyboard change the quarter-flat set and the
// transpose at once. Whatever order the changes land in, the status the
// window is left with is what the keyboard plays next: the status is written
// from the control state in the same hold of the control lock as the change.
// The four sources make one change each at the same moment, then everything
// is published and compared, again and again.
// Every party waits until all have arrived. (Not std::barrier: GCC 12 builds
// it on std::atomic wait, which can sleep for ever on Windows.)
class StepBarrier {
 public:
  explicit StepBarrier(int parties) : parties_(parties) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t generation = generation_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++generation_;
      all_here_.notify_all();
      return;
    }
    all_here_.wait(lock, [&] { return generation_ != generation; });
  }
  // Leaves for good: later steps wait for one party fewer.
  void arrive_and_drop() {
    std::unique_lock lock(mutex_);
    --parties_;
    if (arrived_ == parties_) {
      arrived_ = 0;
      ++generation_;
      all_here_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int parties_;
  int arrived_ = 0;
  std::uint64_t generation_ = 0;
};

TEST(Concurrency, TheSettledStatusIsWhatTheNextNoteIsPlayedWith) {
  EngineFixture fix;
  auto engine = Engine::create(fix.emitter, std::make_shared<SteadyClock>());
  engine->handle_phone_message(Bytes{0xB0, 101, 0});
  engine->handle_phone_message(Bytes{0xB0, 100, 2});

  constexpr int STEPS = 2000;
  StepBarrier sync(5);
  const auto source = [&](int seed, auto change) {
    return std::jthread([&sync, seed, change] {
      std::mt19937 rng(seed);
      for (int i = 0; i < STEPS; ++i) {
        sync.arrive_and_wait();  // all four change at once
        change(rng);
        sync.arrive_and_wait();  // then the checker looks
      }
    });
  };
  std::vector<std::jthread> sources;
  sources.push_back(source(1, [&](std::mt19937& rng) {  // Android phone
    const Bytes m = rng() % 2 ? Bytes{0xB0, 20, static_cast<std::uint8_t>(rng() % 127)}
                              : Bytes{0xB0, 6, static_cast<std::uint8_t>(52 + rng() % 24)};
    engine->handle_phone_message(m);
  }));
  sources.push_back(source(2, [&](std::mt19937& rng) {  // iPhone
    const Bytes m = rng() % 2 ? Bytes{0xB3, 20, static_cast<std::uint8_t>(rng() % 128)}
                              : Bytes{0xB3, 6, static_cast<std::uint8_t>(52 + rng() % 24)};
    engine->handle_phone_message(m);
  }));
  sources.push_back(source(3, [&](std::mt19937& rng) {  // the window
    if (rng() % 2) {
      engine->set_maqam(MAQAM_PRESETS[rng() % MAQAM_PRESETS.size()].name);
    } else {
      engine->nudge_transpose(static_cast<int>(rng() % 5) - 2);
    }
  }));
  sources.push_back(source(4, [&](std::mt19937& rng) {  // the keyboard
    const auto key = static_cast<std::uint8_t>(48 + rng() % 24);
    EngineProbe::handle_keyboard_message(*engine, Bytes{0x90, key, 90});
    EngineProbe::handle_keyboard_message(*engine, Bytes{0x80, key, 0});
    EngineProbe::handle_keyboard_message(*engine,
                                         Bytes{0xB0, 20, static_cast<std::uint8_t>(rng() % 24)});
  }));

  for (int i = 0; i < STEPS; ++i) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    engine->drain_ui_events();
    const auto statuses = fix.emitter->payloads_of("status");
    const Played next = played_state(*engine);
    // EXPECT, not ASSERT: the sources wait at the barrier for every step.
    EXPECT_FALSE(statuses.empty());  // the keyboard's quarter-flat control changes the set
    if (!statuses.empty()) {
      const auto shown = nlohmann::json::parse(statuses.back());
      EXPECT_EQ(shown["transpose"], next.transpose) << "step " << i;
      EXPECT_EQ(shown["flats"], nlohmann::json(next.flats)) << "step " << i;
    }
    if (::testing::Test::HasFailure()) {
      sync.arrive_and_drop();  // the rest of the steps run without the checker
      break;
    }
    fix.emitter->clear();
    engine->drain_ui_events();  // the notes played_state made
  }
}

}  // namespace
}  // namespace kvd
