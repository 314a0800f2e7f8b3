// The key path and the phone intake, timed, with every heap allocation they
// makes counted by a replacement global operator new.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "allocation_counter.hpp"

#include "engine/bridge.hpp"
#include "engine/phone_control.hpp"
#include "engine/translation.hpp"

namespace {

class NullEmitter final : public kvd::EventEmitter {
 public:
  bool emit(std::string_view, std::string_view payload) override {
    benchmark::DoNotOptimize(payload.data());
    return true;
  }
};

class NullPortHandle final : public kvd::PortHandle {
 public:
  void send_data(const std::uint8_t* bytes, std::uint32_t length) noexcept override {
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(length);
  }
};

std::shared_ptr<kvd::Bridge> make_bridge() {
  auto bridge = kvd::Bridge::create(std::make_shared<NullEmitter>());
  bridge->output.with([](std::shared_ptr<kvd::VirtualPort>& slot) {
    slot = std::make_shared<kvd::VirtualPort>("Korvanda", std::make_unique<NullPortHandle>());
  });
  bridge->control.with([](kvd::ControlState& c) {
    c.flats = kvd::PitchClassSet::of({4, 11});
    c.transpose = 2;
  });
  return bridge;
}

// A quarter-flat key's note-on: bend, note-on and the "note" event.
void BM_KeyboardNoteOn(benchmark::State& state) {
  auto bridge = make_bridge();
  const std::uint8_t note_on[] = {0x90, 64, 100};
  count_allocations(state, [&] { kvd::handle_keyboard_message(*bridge, note_on); });
}
BENCHMARK(BM_KeyboardNoteOn);

// A key pressed and released, so the note map is exercised both ways.
void BM_KeyboardNoteOnOff(benchmark::State& state) {
  auto bridge = make_bridge();
  const std::uint8_t note_on[] = {0x90, 60, 100};
  const std::uint8_t note_off[] = {0x80, 60, 0};
  count_allocations(state, [&] {
    kvd::handle_keyboard_message(*bridge, note_on);
    kvd::handle_keyboard_message(*bridge, note_off);
  });
}
BENCHMARK(BM_KeyboardNoteOnOff);

// A phone's quarter-flat flag: set change, log line and status event.
void BM_PhoneFlatControl(benchmark::State& state) {
  auto bridge = make_bridge();
  const std::uint8_t cc20[] = {0xB0, 20, 8};
  count_allocations(state, [&] { kvd::handle_phone_message(*bridge, cc20); });
}
BENCHMARK(BM_PhoneFlatControl);

}  // namespace

BENCHMARK_MAIN();
