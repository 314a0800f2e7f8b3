// The key path and the phone intake, timed, with every heap allocation they
// makes counted by a replacement global operator new.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "allocation_counter.hpp"

#include <thread>

#include "engine/engine.hpp"
#include "engine/phone_control.hpp"
#include "engine/translation.hpp"
#include "engine_probe.hpp"
#include "midi/virtual_port.hpp"

namespace {

class NullEmitter final : public kvd::EventEmitter {
 public:
  bool emit(std::string_view, std::string_view payload) override {
    benchmark::DoNotOptimize(payload.data());
    return true;
  }
};

class NullPortHandle final : public kvd::VirtualPortHandle {
 public:
  void send(std::span<const std::uint8_t> message) noexcept override {
    benchmark::DoNotOptimize(message.data());
    benchmark::DoNotOptimize(message.size());
  }
};

// The engine with a port that drops what it gets and, when asked for, a
// publisher thread that hands every event to a window that drops it too.
struct BenchEngine {
  explicit BenchEngine(bool with_publisher = true) {
    if (with_publisher) {
      publisher = std::jthread([b = engine](std::stop_token s) { b->run_ui_publisher(s); });
    }
    port->install(std::make_unique<NullPortHandle>());
    kvd::testing::EngineProbe::control(*engine).with([](kvd::ControlState& c) {
      c.flats = kvd::PitchClassSet::of({4, 11});
      c.transpose = 2;
    });
  }
  void play(std::span<const std::uint8_t> m) { engine->handle_keyboard_message(m, *port); }
  std::shared_ptr<kvd::Engine> engine = kvd::Engine::create(std::make_shared<NullEmitter>());
  std::shared_ptr<kvd::VirtualPort> port = std::make_shared<kvd::VirtualPort>();
  std::jthread publisher;
};

// A quarter-flat key's note-on: bend, note-on and the "note" event queued.
// The core's own cost: no publisher runs, so nobody is ever woken (the full
// queue gives up its oldest events).
void BM_KeyboardNoteOn(benchmark::State& state) {
  BenchEngine engine(false);
  const std::uint8_t note_on[] = {0x90, 64, 100};
  count_allocations(state, [&] { engine.play(note_on); });
}
BENCHMARK(BM_KeyboardNoteOn);

// The same with a publisher that keeps up and so is asleep at every press, as
// between a musician's notes: each note-on also wakes it (one system call).
void BM_KeyboardNoteOnWakingThePublisher(benchmark::State& state) {
  BenchEngine engine;
  const std::uint8_t note_on[] = {0x90, 64, 100};
  count_allocations(state, [&] { engine.play(note_on); });
}
BENCHMARK(BM_KeyboardNoteOnWakingThePublisher);

// A key pressed and released, so the note map is exercised both ways.
void BM_KeyboardNoteOnOff(benchmark::State& state) {
  BenchEngine engine(false);
  const std::uint8_t note_on[] = {0x90, 60, 100};
  const std::uint8_t note_off[] = {0x80, 60, 0};
  count_allocations(state, [&] {
    engine.play(note_on);
    engine.play(note_off);
  });
}
BENCHMARK(BM_KeyboardNoteOnOff);

// A phone's quarter-flat flag: the set changes, its log line and status are
// queued (and written on the publisher's thread).
void BM_PhoneFlatControl(benchmark::State& state) {
  BenchEngine engine;
  const std::uint8_t cc20[] = {0xB0, 20, 8};
  count_allocations(state, [&] { engine.engine->handle_phone_message(cc20); });
}
BENCHMARK(BM_PhoneFlatControl);

}  // namespace

BENCHMARK_MAIN();
