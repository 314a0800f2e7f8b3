// Measures, over 20 rounds, how long an announced iPhone takes to be
// connected, and how long a control change from it takes to reach the window
// as a "status" event. Real peers, as in the discovery integration tests: a
// private Avahi daemon, python3-zeroconf announcing from a second network
// namespace and npm rtpmidi as the phone there. Run it as root in a network
// namespace of its own:
//
//   tests/netns-run build/release/bench/discovery_latency
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "discovery_harness.hpp"
#include "engine_run.hpp"
#include "phone/avahi/avahi_browser.hpp"

namespace {

using namespace kvd::testing;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const double median = (samples[samples.size() / 2] + samples[(samples.size() - 1) / 2]) / 2;
  std::printf("%-44s median %8.1f ms   worst %8.1f ms   (%zu rounds)\n", what, median,
              samples.back(), samples.size());
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct Series {
  std::vector<double> to_found;
  std::vector<double> to_connected;
  std::vector<double> to_status;
};

class Bench {
 public:
  Bench()
      : announcer_(phone_net_), engine_((avahi_.start_daemon(), [stop = browsing_.get_token()] {
          return kvd::avahi::create_browser_until(stop);
        })) {}
  ~Bench() {
    browsing_.request_stop();  // discovery outlives the daemon: end it this way
    avahi_.stop_daemon();
    engine_.stop();
  }

  // One phone: announced, connected, one control change, then BY and its
  // service withdrawn. False when a step did not happen within 20 s.
  bool round(const std::string& name, std::uint16_t port, Series& series) {
    auto phone = start_rtpmidi_phone(phone_net_.inside({}), PHONE_ADDRESS, port);
    const auto found = "found '" + name + "' at " + PHONE_ADDRESS + ":" + std::to_string(port) +
                       " - connecting...";
    const auto connected = "iPhone '" + name + "' CONNECTED (wireless)";
    const auto disconnected = "iPhone '" + name + "' disconnected";
    const auto finds = engine_.count_log(found);
    const auto connections = engine_.count_log(connected);
    const auto disconnections = engine_.count_log(disconnected);

    const auto announced = Clock::now();
    announcer_.start_announcing(name, port, {PHONE_ADDRESS});
    if (!wait_until([&] { return engine_.count_log(found) > finds; })) return false;
    series.to_found.push_back(ms_since(announced));
    if (!wait_until([&] { return engine_.count_log(connected) > connections; })) return false;
    series.to_connected.push_back(ms_since(announced));
    if (!announcer_.announced(name)) return false;
    if (phone->read_line("PEER ", 10s) != "connected" ||
        phone->read_line("PEER ", 10s) != "synced") {
      return false;
    }

    // A new quarter-flat set each round, so that every change is published.
    char message[8];
    std::snprintf(message, sizeof message, "b014%02x", 2 * (++changes_ % 12) + 1);
    const auto statuses = engine_.emitter->payloads_of("status").size();
    const auto sent = Clock::now();
    phone->write_line(message);
    if (!wait_until([&] { return engine_.emitter->payloads_of("status").size() > statuses; })) {
      return false;
    }
    series.to_status.push_back(ms_since(sent));

    phone->signal(SIGINT);
    phone->wait();
    if (!wait_until([&] { return engine_.count_log(disconnected) > disconnections; })) return false;
    return announcer_.withdraw(name);
  }

 private:
  PhoneNamespace phone_net_;
  PrivateAvahi avahi_;
  Announcer announcer_;
  std::stop_source browsing_;
  EngineRun engine_;
  int changes_ = 0;
};

int run() {
  Bench bench;
  Series fresh;
  Series again;
  // A phone not seen before: a new name each round.
  for (int i = 0; i < ROUNDS; ++i) {
    if (!bench.round("iPhone " + std::to_string(i), static_cast<std::uint16_t>(5004 + 2 * i),
                     fresh)) {
      std::fprintf(stderr, "round %d of new phones failed\n", i);
      return 1;
    }
  }
  // The same phone coming back right after its goodbye, on new ports.
  for (int i = 0; i < ROUNDS; ++i) {
    if (!bench.round("Studio iPhone", static_cast<std::uint16_t>(5104 + 2 * i), again)) {
      std::fprintf(stderr, "round %d of the returning phone failed\n", i);
      return 1;
    }
  }
  report("new phone: announcement -> \"found\" line", fresh.to_found);
  report("new phone: announcement -> \"CONNECTED\"", fresh.to_connected);
  report("returning phone: announcement -> \"found\"", again.to_found);
  report("returning phone: announcement -> \"CONNECTED\"", again.to_connected);
  auto all_status = fresh.to_status;
  all_status.insert(all_status.end(), again.to_status.begin(), again.to_status.end());
  report("phone control change -> \"status\" event", all_status);
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "discovery_latency: %s\n", e.what());
    return 1;
  }
}
