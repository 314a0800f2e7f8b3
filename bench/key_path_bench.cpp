// The key path as the program runs it: the page server up with two pages on
// its WebSocket (one reading everything, one that stopped reading long ago),
// the phone page in front of it as the engine's emitter, the UI publisher
// handing every event to them, and a phone flooding the engine on a thread of
// its own: with quarter-flat flags by CC 20 (flood=1), or with toggle_flat
// over the phone page's WebSocket while seven more phones are connected
// (flood=2, MAX_PHONES in all). The measured thread plays quarter-flat keys
// into a port that drops the bytes, in each output mode (single, mpe, mts),
// with a built-in maqam's flags or with one of the player's own in use (own=1:
// offsets of its own, a tenth of a cent among them).
//
// Each call is timed on its own, so the figures are per-call latencies:
//   median_ns, p999_ns, max_ns  one call, handle_keyboard_message plus send,
//                               timer included (timer_ns is that overhead,
//                               floor_p999_ns the p99.9 of timing nothing)
//   over_1us_per_1k, ...       how the slow calls came about (see below)
//   allocs_per_op              heap allocations made on the measured thread
//   ui_dropped                 UI events the bounded queue gave up meanwhile
//   flood_per_s, page_events   how hard the phone pushed, and how many events
//                              the reading page received meanwhile
//   phone_answers_per_s,       flood=2: the flooding phone's calls the phone
//   phone_events               page answered (the rest are dropped), and the
//                              events the eight phones received meanwhile
//   stalled_bytes              bytes waiting unread at the stalled page
//
// Everything stays on 127.0.0.1: the page server listens there on a free
// port, the phone page on 9210 or the next free one, and the pages and phones
// are clients in this process. Run it with
//   build/release/bench/key_path_bench --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
// (one command line). The phone page's eight phones against no flood, in
// runs of the same length, in a namespace of its own (so that the phone page
// gets port 9210):
//   tests/netns-run build/release/bench/key_path_bench
//       --benchmark_filter='flood:[02]/mode:./own:0' --benchmark_min_time=3
//       --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"

#include "app/commands.hpp"
#include "app/phone_page.hpp"
#include "engine/engine.hpp"
#include "engine/phone_control.hpp"
#include "engine/translation.hpp"
#include "engine_probe.hpp"
#include "midi/virtual_port.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using PageSocket = websocket::stream<tcp::socket>;

class NullPortHandle final : public kvd::VirtualPortHandle {
 public:
  void send(std::span<const std::uint8_t> message) noexcept override {
    benchmark::DoNotOptimize(message.data());
    benchmark::DoNotOptimize(message.size());
  }
};

// Names the calling thread, so that perf and top tell the threads apart.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The calling thread's context switches so far: the times it blocked (on a
// lock, say) and the times the scheduler took the core away from it.
struct Switches {
  std::int64_t blocked = 0;
  std::int64_t preempted = 0;
};
Switches switches_so_far() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return {usage.ru_nvcsw, usage.ru_nivcsw};
}

// A WebSocket as a browser opens it on 127.0.0.1:port, with the server's own
// Host and Origin. Returns once the server has answered first_call (id 1), so
// the socket is registered and every event from then on is sent to it.
std::unique_ptr<PageSocket> open_socket(asio::io_context& io, std::uint16_t port,
                                        const std::string& target, const std::string& first_call) {
  auto ws = std::make_unique<PageSocket>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ws->set_option(
      websocket::stream_base::decorator([origin = "http://" + host](websocket::request_type& r) {
        r.set(http::field::origin, origin);
      }));
  ws->handshake(host, target);
  ws->write(asio::buffer(first_call));
  for (;;) {
    beast::flat_buffer buffer;
    ws->read(buffer);
    if (beast::buffers_to_string(buffer.data()).starts_with(R"({"id":1,)")) return ws;
  }
}

// A page with the run's token.
std::unique_ptr<PageSocket> open_page(asio::io_context& io, const kvd::PageServer& server) {
  return open_socket(io, server.port(), "/bridge?token=" + server.token(),
                     R"({"id":1,"cmd":"get_status"})");
}

// The phone's two flags, both inside one burst, so the quarter-flat set stays
// {E, B} (pitch classes 4 and 11) while every message still changes it and
// queues a log line and a status.
constexpr std::array<std::uint8_t, 3> FLAG_E = {0xB0, kvd::FLAT_CONTROLLER, 4 << 1};
constexpr std::array<std::uint8_t, 3> FLAG_B = {0xB0, kvd::FLAT_CONTROLLER, 11 << 1};

// Two quarter-flat keys pressed and released in turn.
constexpr std::array<std::array<std::uint8_t, 3>, 4> KEYS = {{
    {0x90, 64, 100},  // E4 on
    {0x90, 71, 100},  // B4 on
    {0x80, 64, 0},    // E4 off
    {0x80, 71, 0},    // B4 off
}};

// Who floods the engine meanwhile.
enum class Flood {
  None = 0,
  PhoneMessages = 1,  // CC 20 through handle_phone_message, as fast as a thread can
  PhonePage = 2,      // toggle_flat over the phone page, with seven more phones connected
};

constexpr const char* PHONE_KEY = "0123456789abcdef0123456789abcdef";

// A phone with the phone page's key.
std::unique_ptr<PageSocket> open_phone(asio::io_context& io, std::uint16_t port) {
  return open_socket(io, port, std::string("/phone/") + PHONE_KEY + "/ws",
                     R"({"id":1,"cmd":"get_state","args":{}})");
}

// MAX_PHONES phones on the phone page, all reading everything they receive,
// the first also writing toggle_flat calls as fast as its socket takes them
// (the page answers 20 a second and drops the rest). D is toggled, so E and B
// stay quarter-flat while every answered call changes the set. One thread
// runs them all.
class Phones {
 public:
  explicit Phones(std::uint16_t port) {
    for (std::size_t i = 0; i < kvd::MAX_PHONES; ++i) {
      phones_.push_back(std::make_unique<Phone>(open_phone(io_, port)));
    }
    for (auto& phone : phones_) read(*phone);
    flood(*phones_.front());
    thread_ = std::thread([this] {
      name_this_thread("kvd-phones");
      io_.run();
    });
  }
  ~Phones() {
    io_.stop();
    thread_.join();
  }
  Phones(const Phones&) = delete;
  Phones& operator=(const Phones&) = delete;

  std::uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }
  std::uint64_t answers() const { return answers_.load(std::memory_order_relaxed); }
  std::uint64_t events() const { return events_.load(std::memory_order_relaxed); }

 private:
  struct Phone {
    std::unique_ptr<PageSocket> ws;
    beast::flat_buffer buffer;
    std::string call;
  };

  void read(Phone& phone) {
    phone.ws->async_read(phone.buffer, [this, &phone](beast::error_code ec, std::size_t) {
      if (ec) return;
      const bool answer = beast::buffers_to_string(phone.buffer.data()).starts_with(R"({"id":)");
      (answer ? answers_ : events_).fetch_add(1, std::memory_order_relaxed);
      phone.buffer.consume(phone.buffer.size());
      read(phone);
    });
  }

  void flood(Phone& phone) {
    phone.call =
        R"({"id":)" + std::to_string(calls() + 2) + R"(,"cmd":"toggle_flat","args":{"pc":2}})";
    phone.ws->async_write(asio::buffer(phone.call),
                          [this, &phone](beast::error_code ec, std::size_t) {
                            if (ec) return;
                            calls_.fetch_add(1, std::memory_order_relaxed);
                            flood(phone);
                          });
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> events_{0};
  std::thread thread_;
};

// The program's set-up around the key path, minus the MIDI drivers.
class Program {
 public:
  Program(Flood flood, kvd::OutputMode mode, bool own) {
    auto started = kvd::PageServer::start(
        kvd::embedded_page_assets(),
        [this](std::string_view name, const nlohmann::json& args) {
          return kvd::run_command(registry_, name, args);
        },
        kvd::PageServerOptions{});
    if (!started.ok()) throw std::runtime_error(started.failure().description);
    server_ = std::move(started).value();
    // As in the program, the phone page stands in front of the page server;
    // it listens only in the phone page's variant.
    kvd::PhonePageOptions phone_options;
    phone_options.addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    phone_options.page_html = std::string(kvd::embedded_phone_html());
    phone_page_ = std::make_shared<kvd::PhonePage>(server_, registry_, std::move(phone_options));
    engine_ = kvd::Engine::create(phone_page_);
    engine_->start_with_settings({mode, kvd::FLAT_CENTS_DEFAULT});
    engine_->connect_output(port_);
    registry_.register_engine(engine_);
    registry_.register_phone_page(phone_page_);
    phone_page_->start({flood == Flood::PhonePage, PHONE_KEY});
    if (flood == Flood::PhonePage && phone_page_->port() == 0) {
      throw std::runtime_error("the phone page does not listen");
    }
    if (own) {
      const nlohmann::json cairo = {{"name", "Cairo rast"},
                                    {"flats", {4, 11}},
                                    {"natural", {0, 0, 0, -9, 0, 0, 0, 12.3, 0, 0, -10, 0}},
                                    {"flat", {0, 0, -58.3, 0, -58, 0, 30, 0, 0, 0, 0, -44}}};
      if (kvd::run_command(registry_, "save_maqam", cairo).result != true ||
          kvd::run_command(registry_, "set_maqam", {{"name", "Cairo rast"}}).result != true) {
        throw std::runtime_error("the own maqam was refused");
      }
    }
    kvd::testing::EngineProbe::control(*engine_).with([](kvd::ControlState& c) {
      c.flats = kvd::PitchClassSet::of({4, 11});
    });
    port_->install(std::make_unique<NullPortHandle>());

    reading_ = open_page(io_, *server_);
    stalled_ = open_page(io_, *server_);
    reader_ = std::thread([this] {
      name_this_thread("kvd-page-reader");
      beast::flat_buffer buffer;
      for (;;) {
        beast::error_code ec;
        reading_->read(buffer, ec);
        if (ec) return;
        buffer.consume(buffer.size());
        page_events_.store(page_events_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
      }
    });
    stall_page();

    publisher_ = std::jthread([b = engine_](std::stop_token s) {
      name_this_thread("kvd-publisher");
      b->run_ui_publisher(s);
    });
    if (flood == Flood::PhonePage) {
      phones_ = std::make_unique<Phones>(phone_page_->port());
      while (phones_->calls() < 1000) std::this_thread::yield();
    }
    if (flood == Flood::PhoneMessages) {
      flood_ = std::jthread([this](std::stop_token s) {
        name_this_thread("kvd-phone-flood");
        std::uint64_t sent = 0;
        while (!s.stop_requested()) {
          engine_->handle_phone_message((sent & 1) != 0 ? FLAG_B : FLAG_E);
          flood_messages_.store(++sent, std::memory_order_relaxed);
        }
      });
      while (flood_messages_.load(std::memory_order_relaxed) < 1000) std::this_thread::yield();
    }
  }

  ~Program() {
    phones_.reset();
    if (flood_.joinable()) {
      flood_.request_stop();
      flood_.join();
    }
    publisher_.request_stop();
    publisher_.join();
    phone_page_->stop();
    server_->stop();
    // The reader sits in a blocking read; shutting the socket down ends it.
    ::shutdown(reading_->next_layer().native_handle(), SHUT_RDWR);
    reader_.join();
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void play(std::span<const std::uint8_t> message) {
    engine_->handle_keyboard_message(message, *port_);
  }

  std::uint64_t dropped() const { return kvd::testing::EngineProbe::events(*engine_).dropped(); }
  std::uint64_t flood_messages() const { return flood_messages_.load(std::memory_order_relaxed); }
  std::uint64_t page_events() const { return page_events_.load(std::memory_order_relaxed); }
  std::size_t stalled_bytes() const { return stalled_->next_layer().available(); }
  const Phones* phones() const { return phones_.get(); }

 private:
  // Fills the stalled page's socket buffers (and its queue at the server) by
  // emitting big log lines until the bytes waiting at that page stop growing.
  void stall_page() {
    const std::string line = "\"" + std::string(1000, 's') + "\"";
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    std::size_t waiting = 0;
    int unchanged = 0;
    while (unchanged < 5 && Clock::now() < give_up) {
      for (int i = 0; i < 200; ++i) server_->emit("log", line);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::size_t now = stalled_->next_layer().available();
      unchanged = now == waiting ? unchanged + 1 : 0;
      waiting = now;
    }
  }

  kvd::EngineRegistry registry_;  // declared first: the server's commands use it to the end
  std::shared_ptr<kvd::PageServer> server_;
  std::shared_ptr<kvd::PhonePage> phone_page_;
  std::shared_ptr<kvd::Engine> engine_;
  std::shared_ptr<kvd::VirtualPort> port_ = std::make_shared<kvd::VirtualPort>();
  asio::io_context io_;
  std::unique_ptr<PageSocket> reading_;
  std::unique_ptr<PageSocket> stalled_;
  std::thread reader_;
  std::atomic<std::uint64_t> page_events_{0};
  std::jthread publisher_;
  std::jthread flood_;
  std::atomic<std::uint64_t> flood_messages_{0};
  std::unique_ptr<Phones> phones_;
};

std::int64_t ns_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// Nearest rank on the sorted samples: the smallest sample with at least the
// fraction q of all samples at or below it. For q = 0.999 over a million calls
// that is the 999,000th fastest call: one call in a thousand was slower.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// The two clock reads around a call with no call between them, timed the same
// way while the set-up keeps running: the median is the timer's own cost, the
// p99.9 how slow the timing alone gets on this machine, so the part of
// p999_ns that is no call's doing.
struct Floor {
  std::int64_t median_ns = 0;
  std::int64_t p999_ns = 0;
};
Floor empty_call_floor() {
  std::vector<std::int64_t> samples(1'000'000);
  for (auto& s : samples) {
    const auto t0 = Clock::now();
    const auto t1 = Clock::now();
    s = ns_between(t0, t1);
  }
  std::sort(samples.begin(), samples.end());
  return {percentile(samples, 0.5), percentile(samples, 0.999)};
}

void BM_KeyPathInProgram(benchmark::State& state) {
  const auto flood = static_cast<Flood>(state.range(0));
  const auto mode = static_cast<kvd::OutputMode>(state.range(1));
  const bool own = state.range(2) != 0;
  Program program(flood, mode, own);
  for (int i = 0; i < 10000; ++i) program.play(KEYS[static_cast<std::size_t>(i) % KEYS.size()]);

  // Room for every sample up front, so storing one never allocates.
  std::vector<std::int64_t> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  const std::uint64_t allocations_before = thread_allocations_so_far();
  const std::uint64_t dropped_before = program.dropped();
  const std::uint64_t flood_before = program.flood_messages();
  const std::uint64_t page_before = program.page_events();
  const std::uint64_t phone_calls_before = program.phones() ? program.phones()->calls() : 0;
  const std::uint64_t phone_answers_before = program.phones() ? program.phones()->answers() : 0;
  const std::uint64_t phone_events_before = program.phones() ? program.phones()->events() : 0;
  const Switches switches_before = switches_so_far();
  const auto started = Clock::now();
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& key = KEYS[next++ % KEYS.size()];
    const auto t0 = Clock::now();
    program.play(key);
    const auto t1 = Clock::now();
    samples.push_back(ns_between(t0, t1));
  }
  const double seconds = static_cast<double>(ns_between(started, Clock::now())) * 1e-9;
  const std::uint64_t allocations = thread_allocations_so_far() - allocations_before;
  const std::uint64_t dropped = program.dropped() - dropped_before;
  const std::uint64_t flooded = program.flood_messages() - flood_before;
  const std::uint64_t page_events = program.page_events() - page_before;
  if (program.phones()) {
    // Calls written rather than handled: most are dropped unread.
    const std::uint64_t calls = program.phones()->calls() - phone_calls_before;
    state.counters["flood_per_s"] = static_cast<double>(calls) / seconds;
    state.counters["phone_answers_per_s"] =
        static_cast<double>(program.phones()->answers() - phone_answers_before) / seconds;
    state.counters["phone_events"] =
        static_cast<double>(program.phones()->events() - phone_events_before);
  }
  const Switches switches_after = switches_so_far();

  const auto over = [&](std::int64_t limit_ns) {
    return static_cast<double>(std::count_if(samples.begin(), samples.end(),
                                             [&](std::int64_t ns) { return ns > limit_ns; }));
  };
  const double over_1us = over(1000);
  const double over_2us = over(2000);
  std::sort(samples.begin(), samples.end());
  const auto calls = static_cast<double>(state.iterations());
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / calls;
  state.counters["median_ns"] = static_cast<double>(percentile(samples, 0.5));
  state.counters["p999_ns"] = static_cast<double>(percentile(samples, 0.999));
  state.counters["max_ns"] = static_cast<double>(samples.back());
  state.counters["ui_dropped"] = static_cast<double>(dropped);
  if (!program.phones()) state.counters["flood_per_s"] = static_cast<double>(flooded) / seconds;
  state.counters["page_events"] = static_cast<double>(page_events);
  state.counters["stalled_bytes"] = static_cast<double>(program.stalled_bytes());
  // Per thousand calls: calls over 1 us (roughly those that made a system
  // call, which alone takes about 1 us on a small virtual machine) and over
  // 2 us, and the measured thread's context switches.
  state.counters["over_1us_per_1k"] = 1000.0 * over_1us / calls;
  state.counters["over_2us_per_1k"] = 1000.0 * over_2us / calls;
  state.counters["blocked_per_1k"] =
      1000.0 * static_cast<double>(switches_after.blocked - switches_before.blocked) / calls;
  state.counters["preempted_per_1k"] =
      1000.0 * static_cast<double>(switches_after.preempted - switches_before.preempted) / calls;
  const Floor floor = empty_call_floor();
  state.counters["timer_ns"] = static_cast<double>(floor.median_ns);
  state.counters["floor_p999_ns"] = static_cast<double>(floor.p999_ns);
}
// flood: 0 none, 1 CC 20, 2 the phone page's eight phones, one flooding;
// mode: 0 single, 1 mpe, 2 mts; own: 1 with one of the player's own maqams in use.
BENCHMARK(BM_KeyPathInProgram)
    ->ArgNames({"flood", "mode", "own"})
    ->ArgsProduct({{1, 0}, {0, 1, 2}, {0, 1}})
    ->UseRealTime();
// The phone page answers a phone's first 20 calls of each second at once:
// runs of several seconds take in its changes, not just the flood's load.
BENCHMARK(BM_KeyPathInProgram)
    ->ArgNames({"flood", "mode", "own"})
    ->ArgsProduct({{2}, {0, 1, 2}, {0}})
    ->MinTime(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
