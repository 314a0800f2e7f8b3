// The whole program, as a musician runs it without a window: the real
// `korvanda --no-window` binary with a private JACK server (dummy backend,
// 48 SAMPLE_RATE_HZ, 256-frame periods unless KVD_JACK_PERIOD says otherwise), a test
// keyboard and two DAW-side peers (one on the keyboard directly, one on the
// "Korvanda" port), and a private Avahi daemon browsing a second network
// namespace. Measures
//   - start-up: launch to the page address, to the first "status" event a page
//     receives, and to a status that shows the port and the keyboard up;
//   - idle: memory and CPU of the program over 60 s;
//   - a flood of 10,000 phone datagrams on UDP 9009 while one page reads its
//     events and a second page has stopped reading: the note-on latency of
//     key presses played during the flood against presses played before it.
// The soak over the same set-up is a test of its own: tests/soak.
// Run it as root in a network namespace of its own:
//
//   tests/netns-run build/release/bench/program_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "proc_net.hpp"
#include "program_rig.hpp"

namespace {

using namespace kvd::testing;
namespace asio = boost::asio;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

double maximum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void BM_StartUp(benchmark::State& state) {
  std::vector<double> page_line, first_status, playable;
  for (auto _ : state) {
    RunningProgram program;
    ReadingPage page(program);
    const auto first = wait_for_status(page, [](const nlohmann::json&) { return true; });
    const auto up = wait_for_status(page, ready);
    if (!first || !up) {
      state.SkipWithError("no status event, or the port and keyboard never came up");
      return;
    }
    page_line.push_back(ms_between(program.started(), program.page_line_at()));
    first_status.push_back(ms_between(program.started(), first->at));
    playable.push_back(ms_between(program.started(), up->at));
    state.SetIterationTime(first_status.back() / 1e3);
  }
  state.counters["page_line_ms"] = median(page_line);
  state.counters["first_status_ms"] = median(first_status);
  state.counters["first_status_max_ms"] = maximum(first_status);
  state.counters["playable_ms"] = median(playable);
  state.counters["playable_max_ms"] = maximum(playable);
}
BENCHMARK(BM_StartUp)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// CPU ticks per thread name, summed over threads of the same name.
std::map<std::string, long> ticks_by_thread(pid_t pid) {
  std::map<std::string, long> ticks;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(dir, ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ticks[name] += cpu_ticks_of(task.path() / "stat");
  }
  return ticks;
}

void BM_IdleOneMinute(benchmark::State& state) {
  const auto seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    RunningProgram program;
    {
      ReadingPage page(program);
      if (!came_up(state, page)) return;
    }
    // Settled, and no page connected: as the program sits between songs.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const ProcessFigures before = figures_of(program.pid());
    const auto threads_before = ticks_by_thread(program.pid());
    const auto from = SteadyClock::now();
    long rss_max = before.rss_kb;
    for (int s = 0; s < seconds; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss_max = std::max(rss_max, figures_of(program.pid()).rss_kb);
    }
    const ProcessFigures after = figures_of(program.pid());
    // Where the time went, by thread name (not a counter: names vary).
    for (const auto& [name, ticks] : ticks_by_thread(program.pid())) {
      const auto it = threads_before.find(name);
      const long spent = ticks - (it == threads_before.end() ? 0 : it->second);
      std::fprintf(stderr, "idle CPU, thread %-16s %6.0f ms\n", name.c_str(),
                   1e3 * ticks_to_seconds(spent));
    }
    const double wall_s = ms_between(from, SteadyClock::now()) / 1e3;
    const double cpu_s = ticks_to_seconds(after.cpu_ticks - before.cpu_ticks);
    state.SetIterationTime(wall_s);
    state.counters["cpu_percent"] = 100.0 * cpu_s / wall_s;
    state.counters["cpu_ms"] = cpu_s * 1e3;
    state.counters["rss_start_kB"] = static_cast<double>(before.rss_kb);
    state.counters["rss_end_kB"] = static_cast<double>(after.rss_kb);
    state.counters["rss_max_kB"] = static_cast<double>(rss_max);
    state.counters["pss_kB"] = static_cast<double>(after.pss_kb);
    state.counters["rss_anon_start_kB"] = static_cast<double>(before.anon_kb);
    state.counters["rss_anon_end_kB"] = static_cast<double>(after.anon_kb);
    state.counters["rss_file_kB"] = static_cast<double>(after.file_kb);
    state.counters["rss_shmem_kB"] = static_cast<double>(after.shmem_kb);
    state.counters["peak_rss_kB"] = static_cast<double>(after.hwm_kb);
    state.counters["threads"] = static_cast<double>(after.threads);
  }
}
BENCHMARK(BM_IdleOneMinute)->Arg(60)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Control changes that flag pitch classes 1, 3, 6, 8 and 10 in turn: the set
// changes with every message, so every one is logged and published.
Bytes flag_change(int i) {
  static constexpr std::uint8_t PITCH_CLASSES[] = {1, 3, 6, 8, 10, 3};
  return {0xB0, 20, static_cast<std::uint8_t>(2 * PITCH_CLASSES[i % 6])};
}

struct Latencies {
  std::vector<double> korvanda_us;
  std::vector<double> added_periods;
  int missing = 0;
};

// Plays note-ons until stop, one each millisecond, each a key and velocity not
// played before in this run (next counts them), and matches every one with
// its arrival at the DAW through the program and at the direct DAW.
Latencies play_and_measure(const std::atomic<bool>& stop, int& next) {
  const std::size_t k0 = rig->keyboard->messages().size();
  const std::size_t d0 = rig->direct->messages().size();
  const std::size_t b0 = rig->daw->messages().size();
  std::vector<Bytes> notes;
  while (!stop) {
    const Bytes note = {0x90, static_cast<std::uint8_t>(next % 128),
                        static_cast<std::uint8_t>(1 + (next / 128) % 127)};
    ++next;
    rig->keyboard->send(note);
    notes.push_back(note);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The first message at or after index from that equals bytes.
  const auto find = [](const std::vector<PeerMessage>& in, std::size_t from, const Bytes& bytes) {
    const auto it = std::find_if(in.begin() + static_cast<std::ptrdiff_t>(from), in.end(),
                                 [&](const PeerMessage& m) { return m.bytes == bytes; });
    return it == in.end() ? nullptr : &*it;
  };
  if (notes.empty()) return {};
  eventually([&] { return find(rig->daw->messages(), b0, notes.back()) != nullptr; },
             std::chrono::seconds(5));
  const auto sent = rig->keyboard->messages();
  const auto direct = rig->direct->messages();
  const auto through_korvanda = rig->daw->messages();
  Latencies l;
  for (const auto& note : notes) {
    const PeerMessage* s = find(sent, k0, note);
    const PeerMessage* d = find(direct, d0, note);
    const PeerMessage* b = find(through_korvanda, b0, note);
    if (!s || !d || !b) {
      ++l.missing;
      continue;
    }
    l.korvanda_us.push_back(static_cast<double>(b->usec - s->usec));
    l.added_periods.push_back(static_cast<double>(b->frame - d->frame) / PERIOD);
  }
  return l;
}

void BM_KeyPathDuringPhoneFlood(benchmark::State& state) {
  constexpr int DATAGRAMS = 10000;
  for (auto _ : state) {
    RunningProgram program;
    ReadingPage page(program);
    if (!came_up(state, page)) return;
    connect_daw();
    // The second page: connected, then never read again, with a small socket
    // buffer so that it stops taking data early.
    asio::io_context io;
    auto stalled = open_page(io, program, 4096);
    int next = 0;

    // The same keyboard playing first with the phone silent...
    std::atomic<bool> stop{false};
    std::thread timer([&] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      stop = true;
    });
    const Latencies quiet = play_and_measure(stop, next);
    timer.join();

    // ...and then during the flood.
    const std::size_t events_before = page.events();
    stop = false;
    int answered = 0;
    double flood_ms = 0;
    std::thread phone([&] {
      const auto from = SteadyClock::now();
      answered = flood_android_port(DATAGRAMS, 64, flag_change);
      flood_ms = ms_between(from, SteadyClock::now());
      stop = true;
    });
    const Latencies during = play_and_measure(stop, next);
    phone.join();
    // The reading page ends up with the last quarter-flat set the phone sent.
    const auto last = wait_for_status(page, [](const nlohmann::json& s) {
      return s.value("flats", nlohmann::json()) == nlohmann::json{1, 3, 6, 8, 10};
    });

    const auto stalled_entry = find_socket_entry("/proc/net/tcp", program.port(),
                                                 stalled->next_layer().local_endpoint().port());
    const long stalled_unsent = stalled_entry ? static_cast<long>(stalled_entry->unsent_bytes) : -1;

    state.SetIterationTime(median(during.korvanda_us) / 1e6);
    state.counters["stalled_page_unsent_kB"] = static_cast<double>(stalled_unsent) / 1024;
    state.counters["datagrams_answered"] = answered;
    state.counters["flood_ms"] = flood_ms;
    state.counters["page_events"] = static_cast<double>(page.events() - events_before);
    state.counters["page_final_flats_ok"] = last ? 1 : 0;
    state.counters["quiet_notes"] = static_cast<double>(quiet.korvanda_us.size());
    state.counters["quiet_median_us"] = median(quiet.korvanda_us);
    state.counters["quiet_max_us"] = maximum(quiet.korvanda_us);
    state.counters["quiet_added_periods_max"] = maximum(quiet.added_periods);
    state.counters["flood_notes"] = static_cast<double>(during.korvanda_us.size());
    state.counters["flood_median_us"] = median(during.korvanda_us);
    state.counters["flood_max_us"] = maximum(during.korvanda_us);
    state.counters["flood_added_periods_max"] = maximum(during.added_periods);
    state.counters["notes_missing"] = quiet.missing + during.missing;
    state.counters["period_us"] = PERIOD_US;
  }
}
BENCHMARK(BM_KeyPathDuringPhoneFlood)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    rig = std::make_unique<Rig>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "program_bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  rig.reset();
  benchmark::Shutdown();
  return 0;
}
