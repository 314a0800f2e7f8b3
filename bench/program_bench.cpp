// The whole program, as a musician runs it without a window: the real
// `korvanda --no-window` binary with a private JACK server (dummy backend,
// 48 kHz, 256-frame periods), a test keyboard and two DAW-side peers (one on
// the keyboard directly, one on the "Korvanda" port), and a private Avahi
// daemon browsing a second network namespace. Measures
//   - start-up: launch to the page address, to the first "status" event a page
//     receives, and to a status that shows the port and the keyboard up;
//   - idle: memory and CPU of the program over 60 s;
//   - a flood of 10,000 phone datagrams on UDP 9009 while one page reads its
//     events and a second page has stopped reading: the note-on latency of
//     key presses played during the flood against presses played before it.
// Run it as root in a network namespace of its own:
//
//   tests/netns-run build/release/bench/program_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery_harness.hpp"
#include "jack_harness.hpp"
#include "net/udp_socket.hpp"
#include "phone/android_link.hpp"
#include "proc_net.hpp"

namespace {

using namespace kvd::testing;
using SteadyClock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::uint32_t PERIOD = 256;
constexpr double PERIOD_US = PERIOD * 1e6 / 48000.0;
const std::string KEYBOARD = "Bench Keys:out";

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

double maximum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// The program itself, started with --no-window; ended with SIGTERM as a
// musician's Ctrl-C would, and with SIGKILL if that fails.
class RunningProgram {
 public:
  RunningProgram()
      : started_(SteadyClock::now()), child_(ended_with_test({KVD_PROGRAM, "--no-window"})) {
    const auto line = child_.read_line("Korvanda page: ", std::chrono::seconds(20));
    if (!line) throw std::runtime_error("the program printed no page address");
    page_line_at_ = SteadyClock::now();
    static const std::regex url(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    std::smatch m;
    if (!std::regex_match(*line, m, url)) throw std::runtime_error("odd page line: " + *line);
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
  }
  ~RunningProgram() {
    child_.signal(SIGTERM);
    child_.wait();
  }

  pid_t pid() const { return child_.pid(); }
  SteadyClock::time_point started() const { return started_; }
  SteadyClock::time_point page_line_at() const { return page_line_at_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  SteadyClock::time_point started_;
  ChildProcess child_;
  SteadyClock::time_point page_line_at_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// A page on the program's bridge socket, as the window's page connects.
std::unique_ptr<websocket::stream<tcp::socket>> open_page(asio::io_context& io,
                                                          const RunningProgram& program,
                                                          std::optional<int> receive_buffer) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
  ws->next_layer().open(tcp::v4());
  if (receive_buffer) {
    ws->next_layer().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  }
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), program.port()));
  const std::string host = "127.0.0.1:" + std::to_string(program.port());
  ws->set_option(
      websocket::stream_base::decorator([origin = "http://" + host](websocket::request_type& r) {
        r.set(beast::http::field::origin, origin);
      }));
  ws->handshake(host, "/bridge?token=" + program.token());
  return ws;
}

// A page that reads every event on a thread of its own and keeps the status
// events and the count of all events.
class ReadingPage {
 public:
  explicit ReadingPage(const RunningProgram& program) : ws_(open_page(io_, program, {})) {
    reader_ = std::thread([this] {
      try {
        for (;;) {
          beast::flat_buffer buffer;
          ws_->read(buffer);
          const auto now = SteadyClock::now();
          auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
          std::lock_guard lock(mutex_);
          ++events_;
          if (message.value("event", "") == "status") {
            statuses_.push_back({now, std::move(message["payload"])});
          }
        }
      } catch (...) {
        closed_ = true;  // the program ended or closed the page
      }
    });
  }
  ~ReadingPage() {
    beast::error_code ignored;
    ws_->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    reader_.join();
  }

  struct Status {
    SteadyClock::time_point at;
    nlohmann::json payload;
  };
  std::vector<Status> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::size_t events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool closed() const { return closed_; }

 private:
  asio::io_context io_;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<Status> statuses_;
  std::size_t events_ = 0;
  std::atomic<bool> closed_{false};
};

bool ready(const nlohmann::json& status) {
  return status.value("keyboard", nlohmann::json()) == KEYBOARD &&
         status.value("output", nlohmann::json()) == "Korvanda";
}

// The first status the page received that satisfies pred.
template <class Pred>
std::optional<ReadingPage::Status> wait_for_status(const ReadingPage& page, Pred pred) {
  std::optional<ReadingPage::Status> found;
  eventually(
      [&] {
        for (const auto& status : page.statuses()) {
          if (pred(status.payload)) {
            found = status;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(20));
  return found;
}

// Whether the program's port and the test keyboard came up, as the page saw;
// if not, the benchmark is marked failed.
bool came_up(benchmark::State& state, const ReadingPage& page) {
  if (wait_for_status(page, ready)) return true;
  state.SkipWithError("the port and keyboard never came up");
  return false;
}

// What stays for the whole run: the JACK server with its peers, and the
// Avahi daemon the program's iPhone discovery browses through.
struct Rig {
  Rig() {
    avahi.start_daemon();
    server.start();
    keyboard = std::make_unique<MidiPeer>("Bench Keys", "out", MidiPeer::Direction::Out);
    direct = std::make_unique<MidiPeer>("Direct DAW", "in", MidiPeer::Direction::In);
    daw = std::make_unique<MidiPeer>("DAW", "in", MidiPeer::Direction::In);
    if (!eventually([&] { return direct->connect_from(KEYBOARD); })) {
      throw std::runtime_error("cannot connect the direct DAW");
    }
  }
  ~Rig() { avahi.stop_daemon(); }
  PhoneNamespace phone_net;
  PrivateAvahi avahi;
  JackServer server{PERIOD, JackServer::Scheduling::Realtime};
  std::unique_ptr<MidiPeer> keyboard, direct, daw;
};
std::unique_ptr<Rig> rig;

// Connects the DAW to the program's port and waits until the keyboard's
// notes come out there.
void connect_daw() {
  if (!eventually([] { return rig->daw->connect_from("Korvanda:Korvanda"); },
                  std::chrono::seconds(20)) ||
      !eventually([] {
        // Polyphonic pressure passes through unchanged; once it arrives, the
        // connection is in JACK's running graph.
        rig->keyboard->send(KEYBOARD_PROBE);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto all = rig->daw->messages();
        return std::any_of(all.begin(), all.end(),
                           [](const PeerMessage& m) { return m.bytes == KEYBOARD_PROBE; });
      })) {
    throw std::runtime_error("the keyboard does not reach the DAW through the program");
  }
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

// What /proc says of a process: CPU time in clock ticks and memory in kB.
struct ProcessFigures {
  long cpu_ticks = 0;
  long rss_kb = 0;
  long hwm_kb = 0;
  long pss_kb = 0;
  long anon_kb = 0;   // the program's own heap and stacks
  long file_kb = 0;   // mapped libraries, mostly WebKitGTK's, shared with other processes
  long shmem_kb = 0;  // JACK's shared memory with the server
  long threads = 0;
};

long field_kb(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

double ticks_to_seconds(long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User and system time, in clock ticks, from a /proc/.../stat file.
long cpu_ticks_of(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(paren + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  return fields.size() > 13 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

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

ProcessFigures figures_of(pid_t pid) {
  ProcessFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  f.cpu_ticks = cpu_ticks_of(dir + "/stat");
  f.rss_kb = field_kb(dir + "/status", "VmRSS:");
  f.hwm_kb = field_kb(dir + "/status", "VmHWM:");
  f.threads = field_kb(dir + "/status", "Threads:");
  f.anon_kb = field_kb(dir + "/status", "RssAnon:");
  f.file_kb = field_kb(dir + "/status", "RssFile:");
  f.shmem_kb = field_kb(dir + "/status", "RssShmem:");
  f.pss_kb = field_kb(dir + "/smaps_rollup", "Pss:");
  return f;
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

// Sends count control changes to the Android port from one socket, keeping at
// most window of them unanswered so that none is lost to a full socket
// buffer; returns how many "KVDA" answers came back.
int flood_android_port(int count, int window) {
  auto bound = kvd::net::UdpSocket::bind({kvd::net::IPV4_LOOPBACK, 0});
  auto* socket = std::get_if<kvd::net::UdpSocket>(&bound);
  if (!socket || socket->set_receive_timeout(std::chrono::seconds(1))) {
    throw std::runtime_error("cannot open the phone's socket");
  }
  const kvd::net::Ipv4Endpoint to{kvd::net::IPV4_LOOPBACK, kvd::ANDROID_PORT};
  int sent = 0;
  int answered = 0;
  while (answered < count) {
    for (; sent < count && sent - answered < window; ++sent) {
      // Flag pitch classes 1, 3, 6, 8 and 10 in turn: the set changes with
      // every message, so every one is logged and published.
      static constexpr std::uint8_t PITCH_CLASSES[] = {1, 3, 6, 8, 10, 3};
      const std::uint8_t cc[3] = {0xB0, 20, static_cast<std::uint8_t>(2 * PITCH_CLASSES[sent % 6])};
      if (socket->send_to(cc, to)) break;
    }
    std::array<std::uint8_t, 16> answer;
    if (socket->receive(answer).kind != kvd::net::ReceiveResult::Kind::Datagram) {
      break;  // a second without answers
    }
    ++answered;
  }
  return answered;
}

struct Latencies {
  std::vector<double> bridge_us;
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
  const auto bridged = rig->daw->messages();
  Latencies l;
  for (const auto& note : notes) {
    const PeerMessage* s = find(sent, k0, note);
    const PeerMessage* d = find(direct, d0, note);
    const PeerMessage* b = find(bridged, b0, note);
    if (!s || !d || !b) {
      ++l.missing;
      continue;
    }
    l.bridge_us.push_back(static_cast<double>(b->usec - s->usec));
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
      answered = flood_android_port(DATAGRAMS, 64);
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

    state.SetIterationTime(median(during.bridge_us) / 1e6);
    state.counters["stalled_page_unsent_kB"] = static_cast<double>(stalled_unsent) / 1024;
    state.counters["datagrams_answered"] = answered;
    state.counters["flood_ms"] = flood_ms;
    state.counters["page_events"] = static_cast<double>(page.events() - events_before);
    state.counters["page_final_flats_ok"] = last ? 1 : 0;
    state.counters["quiet_notes"] = static_cast<double>(quiet.bridge_us.size());
    state.counters["quiet_median_us"] = median(quiet.bridge_us);
    state.counters["quiet_max_us"] = maximum(quiet.bridge_us);
    state.counters["quiet_added_periods_max"] = maximum(quiet.added_periods);
    state.counters["flood_notes"] = static_cast<double>(during.bridge_us.size());
    state.counters["flood_median_us"] = median(during.bridge_us);
    state.counters["flood_max_us"] = maximum(during.bridge_us);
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
