#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/engine_setup.hpp"
#include "fakes.hpp"
#include "midi_fakes.hpp"
#include "phone/applemidi_session_worker.hpp"
#include "udp_test_peer.hpp"

namespace kvd::testing {

// The whole engine as engine_setup starts it, with the real Android link and
// real AppleMIDI sessions, fake MIDI endpoints (no MIDI system here) and the
// given mDNS browser. Its threads are joinable so that the test can end them:
// stop() ends the workers and the sessions, and waits for discovery, which
// ends once its browser's stream closes.
class EngineRun {
 public:
  // `sessions` and `look_again`: the sessions' and discovery's intervals.
  explicit EngineRun(MdnsBrowserFactory browser, AppleMidiOptions sessions = {},
                     LookAgainTimes look_again = {}) {
    EngineOptions o;
    o.port_driver = std::make_shared<FakeDriver>(std::deque<std::string>{});
    auto inputs = std::make_shared<FakeKeyboardPorts>();
    inputs->ports = {{"USB Keyboard", "usb:0"}};
    o.keyboard_ports = inputs;
    o.stop = stop_.get_token();
    o.port_worker.pause = stoppable_pause(stop_.get_token());
    o.android.stop = stop_.get_token();
    o.discovery.create_browser = std::move(browser);
    o.discovery.look_again = look_again;
    o.discovery.start_session = [this, sessions](SessionStart s) {
      std::lock_guard lock(mutex_);
      session_flags_.push_back(s.active);
      sessions_.emplace_back([s, sessions] { run_session(s, sessions); });
    };
    o.start_thread = [this](std::string_view what, std::function<void()> body) -> Result<void> {
      if (what == "iPhone discovery") {
        discovery_ = std::thread([this, body] {
          body();
          discovery_ended_ = true;
        });
      } else {
        workers_.emplace_back(std::move(body));
      }
      return {};
    };
    engine = engine_setup(emitter, registry, std::move(o));
  }
  ~EngineRun() { stop(); }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  void stop() {
    stop_.request_stop();
    if (discovery_.joinable()) discovery_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard lock(mutex_);
      for (auto& flag : session_flags_) flag->store(false);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

  bool discovery_ended() const { return discovery_ended_; }
  std::size_t sessions_started() {
    std::lock_guard lock(mutex_);
    return session_flags_.size();
  }

  // Every "log" line so far, as text.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& p : emitter->payloads_of("log")) out.push_back(nlohmann::json::parse(p));
    return out;
  }
  std::size_t count_log(const std::string& line) const {
    const auto all = logs();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  bool wait_for_log(const std::string& line, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return count_log(line) > 0; }, limit);
  }

  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  EngineRegistry registry;
  std::shared_ptr<Engine> engine;

 private:
  std::stop_source stop_;
  std::thread discovery_;
  std::atomic<bool> discovery_ended_{false};
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<std::atomic<bool>>> session_flags_;
  std::vector<std::thread> sessions_;
};

}  // namespace kvd::testing
