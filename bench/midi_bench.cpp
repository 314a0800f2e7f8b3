// The key path over a real JACK server (dummy backend, 48 kHz, 256-frame
// periods): a test keyboard's note-on to the DAW side's note-on through
// Korvanda's JACK client, against the same note-on over a direct JACK connection
// from the same keyboard, measured on the same key presses: how many periods
// Korvanda adds (0: the DAW gets the note in the cycle it was played) and
// the ratio of the two median latencies. A third path, through a client that
// only copies its input to its output in the same cycle (a relay), shows what
// one more client between keyboard and DAW costs JACK itself: Korvanda
// against the relay is Korvanda's own share. Also the JACK port's send, with
// its heap allocations counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "allocation_counter.hpp"
#include "engine_under_test.hpp"
#include "midi/linux/jack_client.hpp"

namespace {

using kvd::testing::Bytes;
using kvd::testing::EngineUnderTest;
using kvd::testing::eventually;
using kvd::testing::JackServer;
using kvd::testing::MidiPeer;
using kvd::testing::PeerMessage;
using Dir = MidiPeer::Direction;

constexpr std::uint32_t PERIOD = 256;
constexpr double PERIOD_US = PERIOD * 1e6 / 48000.0;

// One server, a keyboard, a DAW behind Korvanda and a DAW connected
// straight to the keyboard, for the whole run.
struct Rig {
  Rig() {
    server.start();
    keyboard = std::make_unique<MidiPeer>("Bench Keys", "out", Dir::Device);
    direct = std::make_unique<MidiPeer>("Direct DAW", "in", Dir::In);
    daw = std::make_unique<MidiPeer>("DAW", "in", Dir::In);
    relay = std::make_unique<MidiPeer>("Relay", "out", Dir::Relay);
    relay_daw = std::make_unique<MidiPeer>("Relay DAW", "in", Dir::In);
    eventually([&] { return direct->connect_from("Bench Keys:out"); });
    eventually([&] { return relay->connect_from("Bench Keys:out"); });
    eventually([&] { return relay_daw->connect_from("Relay:out"); });
    korvanda = std::make_unique<EngineUnderTest>(*daw);
    eventually([&] { return korvanda->status().keyboard == "Bench Keys:out"; });
    kvd::testing::keyboard_reaches(*keyboard, *daw);
  }
  JackServer server{PERIOD};
  std::unique_ptr<MidiPeer> keyboard, direct, daw, relay, relay_daw;
  std::unique_ptr<EngineUnderTest> korvanda;
};
std::unique_ptr<Rig> rig;

// The first message at or after index from that equals bytes, on any
// channel when any_channel (the per-note modes choose the note's channel).
std::optional<PeerMessage> find_from(const MidiPeer& peer, std::size_t from, const Bytes& bytes,
                                     bool any_channel = false) {
  const auto all = peer.messages();
  for (std::size_t i = from; i < all.size(); ++i) {
    const Bytes& m = all[i].bytes;
    const bool same = any_channel ? m.size() == bytes.size() && !m.empty() &&
                                        (m[0] & 0xF0) == (bytes[0] & 0xF0) &&
                                        std::equal(m.begin() + 1, m.end(), bytes.begin() + 1)
                                  : m == bytes;
    if (same) return all[i];
  }
  return std::nullopt;
}

constexpr const char* MODES[] = {"single", "mpe", "mts"};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_KeyPathOverJack(benchmark::State& state) {
  const char* mode = MODES[state.range(0)];
  if (!rig->korvanda->engine->set_output_mode(mode)) state.SkipWithError("no such mode");
  std::vector<double> direct_us, korvanda_us, relay_us;
  std::vector<std::uint32_t> added_periods;
  int i = 0;
  for (auto _ : state) {
    const Bytes note = {0x90, static_cast<std::uint8_t>(36 + i % 48),
                        static_cast<std::uint8_t>(1 + (i / 48) % 126)};
    ++i;
    const std::size_t k0 = rig->keyboard->messages().size();
    const std::size_t d0 = rig->direct->messages().size();
    const std::size_t b0 = rig->daw->messages().size();
    const std::size_t r0 = rig->relay_daw->messages().size();
    rig->keyboard->send(note);
    std::optional<PeerMessage> sent, direct, through_korvanda, relayed;
    const bool arrived = eventually(
        [&] {
          sent = find_from(*rig->keyboard, k0, note);
          direct = find_from(*rig->direct, d0, note);
          through_korvanda = find_from(*rig->daw, b0, note, true);
          relayed = find_from(*rig->relay_daw, r0, note);
          return sent && direct && through_korvanda && relayed;
        },
        std::chrono::seconds(2));
    if (!arrived) {
      state.SkipWithError("a note did not arrive (a JACK xrun?)");
      break;
    }
    const double korvanda_latency = static_cast<double>(through_korvanda->usec - sent->usec);
    direct_us.push_back(static_cast<double>(direct->usec - sent->usec));
    relay_us.push_back(static_cast<double>(relayed->usec - sent->usec));
    korvanda_us.push_back(korvanda_latency);
    added_periods.push_back((through_korvanda->frame - direct->frame) / PERIOD);
    state.SetIterationTime(korvanda_latency / 1e6);
  }
  const auto share_of = [&](auto pred) {
    const auto n = std::count_if(added_periods.begin(), added_periods.end(), pred);
    return added_periods.empty()
               ? 0.0
               : static_cast<double>(n) / static_cast<double>(added_periods.size());
  };
  const double direct_median = median(direct_us);
  const double korvanda_median = median(korvanda_us);
  state.counters["direct_us"] = direct_median;
  state.counters["korvanda_us"] = korvanda_median;
  const double relay_median = median(relay_us);
  state.counters["ratio"] = direct_median > 0 ? korvanda_median / direct_median : 0;
  state.counters["relay_us"] = relay_median;
  state.counters["ratio_to_relay"] = relay_median > 0 ? korvanda_median / relay_median : 0;
  // Shares of the presses by the periods Korvanda added over the direct connection.
  state.counters["added_0"] = share_of([](std::uint32_t p) { return p == 0; });
  state.counters["added_1"] = share_of([](std::uint32_t p) { return p == 1; });
  state.counters["added_2+"] = share_of([](std::uint32_t p) { return p >= 2; });
  state.counters["added_max"] =
      added_periods.empty() ? 0 : *std::max_element(added_periods.begin(), added_periods.end());
  state.counters["period_us"] = PERIOD_US;
}
// mode: 0 single, 1 mpe, 2 mts.
BENCHMARK(BM_KeyPathOverJack)
    ->ArgName("mode")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// One three-byte message into the JACK port's ring (what the set-up and any
// other message sent through the port handle pays), on a client of its own.
void BM_JackPortSend(benchmark::State& state) {
  kvd::JackClient client;
  auto attempt = client.open_port("Bench Port", {});
  if (!attempt.ok()) {
    state.SkipWithError(attempt.failure().description.c_str());
    return;
  }
  const std::uint8_t note[] = {0x90, 60, 100};
  count_allocations(state, [&] { attempt.value()->send(note); });
}
BENCHMARK(BM_JackPortSend);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rig = std::make_unique<Rig>();
  benchmark::RunSpecifiedBenchmarks();
  rig.reset();
  benchmark::Shutdown();
  return 0;
}
