// RTP-MIDI decoding throughput, and the Android link's round trip on
// loopback: a phone datagram to port 9009 and the "KVDA" answer back.
//
// The round trip binds port 9009, so run this inside a private network
// namespace: tests/netns-run build/release/bench/phone_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"
#include "engine/engine.hpp"

#include "phone/android_link.hpp"
#include "phone/rtp_midi.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes rtp_packet(std::uint8_t flags_and_length, std::initializer_list<std::uint8_t> list,
                 std::optional<std::uint8_t> length_low = std::nullopt) {
  Bytes p{0x80, 0x61, 0x12, 0x34, 0, 0, 0x10, 0, 0xAA, 0xBB, 0xCC, 0xDD, flags_and_length};
  if (length_low) p.push_back(*length_low);
  for (std::uint8_t b : list) p.push_back(b);
  return p;
}

void decode(benchmark::State& state, const Bytes& packet, std::size_t expected) {
  const std::uint64_t before = allocations_so_far();
  std::size_t messages = 0;
  for (auto _ : state) {
    messages = 0;
    kvd::decode_rtp_midi(std::span<const std::uint8_t>(packet),
                         [&](std::span<const std::uint8_t> m) {
                           benchmark::DoNotOptimize(m.data());
                           ++messages;
                         });
  }
  if (messages != expected) state.SkipWithError("wrong number of messages");
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(allocations_so_far() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

void BM_DecodeOneControlChange(benchmark::State& state) {
  decode(state, rtp_packet(0x03, {0xB0, 0x14, 0x05}), 1);
}
BENCHMARK(BM_DecodeOneControlChange);

// What rtpmidi sends for a transpose and two flags: Z set, delta time 0
// before each command, running status after the first, a 12-bit length.
void BM_DecodeFiveWithRunningStatus(benchmark::State& state) {
  decode(state,
         rtp_packet(0xA0,
                    {0x00, 0xB0, 0x65, 0x00, 0x00, 0x64, 0x02, 0x00, 0x06, 0x46, 0x00, 0x14, 0x08,
                     0x00, 0x14, 0x12},
                    16),
         5);
}
BENCHMARK(BM_DecodeFiveWithRunningStatus);

void BM_DecodeOneKilobyteSysEx(benchmark::State& state) {
  Bytes sysex(1024, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  Bytes p = rtp_packet(0x80 | (1024 >> 8), {}, 1024 & 0xFF);
  for (std::uint8_t b : sysex) p.push_back(b);
  decode(state, p, 1);
}
BENCHMARK(BM_DecodeOneKilobyteSysEx);

// The phone sends one datagram to port 9009 and waits for the answer; the
// link worker runs on its own thread as in the program.
void android_round_trip(benchmark::State& state, const Bytes& datagram) {
  using kvd::net::UdpSocket;
  if (!UdpSocket::bind({kvd::net::IPV4_ANY, kvd::ANDROID_PORT}).ok()) {
    state.SkipWithError("port 9009 is taken");
    return;
  }
  auto engine = kvd::Engine::create(nullptr);
  std::jthread publisher([engine](std::stop_token s) { engine->run_ui_publisher(s); });
  std::stop_source stop;
  kvd::AndroidLinkOptions options;
  options.stop = stop.get_token();
  std::thread link(kvd::android_link_worker, engine, options);
  auto bound = UdpSocket::bind({kvd::net::IPV4_LOOPBACK, 0});
  if (!bound.ok()) throw std::runtime_error("cannot open the phone's socket");
  auto phone = std::move(bound).value();
  (void)phone.set_receive_timeout(std::chrono::milliseconds(200));
  const kvd::net::Ipv4Endpoint to{kvd::net::IPV4_LOOPBACK, kvd::ANDROID_PORT};
  std::array<std::uint8_t, 64> answer{};
  // The link may still be binding: wait for its first answer.
  for (;;) {
    (void)phone.send_to(std::array<std::uint8_t, 1>{kvd::ANDROID_KEEP_ALIVE}, to);
    if (kvd::net::datagram_of(phone.receive(answer)) != nullptr) break;
  }
  for (auto _ : state) {
    (void)phone.send_to(datagram, to);
    if (kvd::net::datagram_of(phone.receive(answer)) == nullptr) {
      state.SkipWithError("no answer");
      break;
    }
  }
  stop.request_stop();
  link.join();
}

void BM_AndroidRoundTripKeepAlive(benchmark::State& state) {
  android_round_trip(state, {kvd::ANDROID_KEEP_ALIVE});
}
BENCHMARK(BM_AndroidRoundTripKeepAlive)->UseRealTime();

// A quarter-flat control change: the engine applies it and publishes (to a
// window that drops everything) before the answer goes out.
void BM_AndroidRoundTripControlChange(benchmark::State& state) {
  android_round_trip(state, {0xB0, 0x14, 0x08});
}
BENCHMARK(BM_AndroidRoundTripControlChange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
