#pragma once
// The whole program as a musician runs it without a window, for the program
// benchmarks (bench/program_bench.cpp) and the soak (tests/soak): the real
// `korvanda --no-window` binary, pages on its page server socket, and what stays
// for a whole run: a private JACK server with a test keyboard and two
// DAW-side peers, and a private Avahi daemon browsing a second network
// namespace. Needs root in a network namespace of its own (tests/netns-run).
#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery_harness.hpp"
#include "jack_harness.hpp"

namespace kvd::testing {

using SteadyClock = std::chrono::steady_clock;
using PageSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// A whole number from the environment, or otherwise when it is unset or empty.
long env_or(const char* name, long otherwise);

// JACK's period: 256 frames (5.3 ms at 48 SAMPLE_RATE_HZ), as musicians play. KVD_JACK_PERIOD
// sets another, e.g. 2048 for a soak on a loaded 2-core virtual machine, where
// real-time threads were seen to wake more than 256 frames late, and each
// client of a chain adds its own delay.
extern const std::uint32_t PERIOD;
extern const double PERIOD_US;
// The test keyboard's port, as JACK names it.
extern const std::string KEYBOARD;

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to);

// The program itself, started with --no-window; ended with SIGTERM as a
// musician's Ctrl-C would, and with SIGKILL if that fails.
class RunningProgram {
 public:
  RunningProgram();
  ~RunningProgram();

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

// A page on the program's page server socket, as the window's page connects.
std::unique_ptr<PageSocket> open_page(boost::asio::io_context& io, const RunningProgram& program,
                                      std::optional<int> receive_buffer);

// A page that reads every event on a thread of its own and keeps the status
// events and the count of all events.
class ReadingPage {
 public:
  explicit ReadingPage(const RunningProgram& program);
  ~ReadingPage();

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
  // The newest status so far, without copying the older ones.
  std::optional<nlohmann::json> last_status() const {
    std::lock_guard lock(mutex_);
    if (statuses_.empty()) return std::nullopt;
    return statuses_.back().payload;
  }
  bool closed() const { return closed_; }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<PageSocket> ws_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<Status> statuses_;
  std::size_t events_ = 0;
  std::atomic<bool> closed_{false};
};

bool ready(const nlohmann::json& status);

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
bool came_up(benchmark::State& state, const ReadingPage& page);

// What stays for the whole run: the JACK server with its peers, and the
// Avahi daemon the program's iPhone discovery browses through.
struct Rig {
  Rig() {
    avahi.start_daemon();
    server.start();
    keyboard = std::make_unique<MidiPeer>("Bench Keys", "out", MidiPeer::Direction::Device);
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
extern std::unique_ptr<Rig> rig;

// Connects the DAW to the program's port and waits until the keyboard's
// notes come out there.
void connect_daw();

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

long field_kb(const std::string& path, const std::string& key);
double ticks_to_seconds(long ticks);
// User and system time, in clock ticks, from a /proc/.../stat file.
long cpu_ticks_of(const std::string& stat_path);
ProcessFigures figures_of(pid_t pid);

// Sends count datagrams to the Android port from one socket, datagram(i)
// being the i-th, keeping at most window of them unanswered so that none is
// lost to a full socket buffer; returns how many "KVDA" answers came back.
int flood_android_port(int count, int window, const std::function<Bytes(int)>& datagram);

}  // namespace kvd::testing
