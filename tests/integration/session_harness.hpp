#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "phone/applemidi_session_worker.hpp"
#include "phone_intake_functions.hpp"
#include "udp_test_peer.hpp"

namespace kvd::testing {

// Everything a session handed to its phone intake.
class CallbackRecord {
 public:
  using Connection = std::pair<std::string, bool>;

  // `also_midi`, when given, gets every message before it is recorded;
  // `also`, when given, every message, connection and line.
  std::shared_ptr<PhoneIntake> intake(
      std::function<void(std::span<const std::uint8_t>)> also_midi = {},
      std::shared_ptr<PhoneIntake> also = {}) {
    if (also) {
      also_midi = [also](std::span<const std::uint8_t> m) { also->handle_phone_message(m); };
    }
    auto c = std::make_shared<PhoneIntakeFunctions>();
    c->log = [this, also](std::string line) {
      if (also) also->log_line(line);
      std::lock_guard lock(mutex_);
      logs_.push_back(std::move(line));
    };
    c->midi = [this, also_midi](std::span<const std::uint8_t> m) {
      // Handed on first, recorded after: once a test sees a message in the
      // record, the engine has taken it.
      if (also_midi) also_midi(m);
      std::lock_guard lock(mutex_);
      midi_.emplace_back(m.begin(), m.end());
    };
    c->connection = [this, also](const std::string& name, bool connected) {
      if (also) also->iphone_session(name, connected);
      std::lock_guard lock(mutex_);
      connections_.emplace_back(name, connected);
    };
    return c;
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  std::vector<Bytes> midi() const {
    std::lock_guard lock(mutex_);
    return midi_;
  }
  std::vector<Connection> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> logs_;
  std::vector<Bytes> midi_;
  std::vector<Connection> connections_;
};

// Runs applemidi_session_worker on a thread of its own against a phone at
// 127.0.0.1 with the given control port.
class SessionRun {
 public:
  SessionRun(std::uint16_t phone_port, AppleMidiOptions options, std::string name = "Studio iPhone",
             std::function<void(std::span<const std::uint8_t>)> also_midi = {})
      : record_(std::make_shared<CallbackRecord>()) {
    thread_ = std::thread(applemidi_session_worker, std::move(name), LOOPBACK, phone_port,
                          record_->intake(std::move(also_midi)), active_, std::move(options));
  }
  // Against a phone at `phone`, handing everything on to `engine` as well.
  SessionRun(net::Ipv4Endpoint phone, AppleMidiOptions options, std::string name,
             std::shared_ptr<PhoneIntake> engine)
      : record_(std::make_shared<CallbackRecord>()) {
    thread_ = std::thread(applemidi_session_worker, std::move(name), phone.address, phone.port,
                          record_->intake({}, std::move(engine)), active_, std::move(options));
  }
  ~SessionRun() {
    active_->store(false);  // an open session notices within one receive time-out
    thread_.join();
  }
  SessionRun(const SessionRun&) = delete;
  SessionRun& operator=(const SessionRun&) = delete;

  bool active() const { return active_->load(); }
  // Waits until the session thread has returned.
  bool ended(std::chrono::milliseconds limit = 5s) {
    if (!eventually([&] { return !active(); }, limit)) return false;
    thread_.join();
    thread_ = std::thread([] {});
    return true;
  }
  const CallbackRecord& record() const { return *record_; }

 private:
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<CallbackRecord> record_;
  std::thread thread_;
};

}  // namespace kvd::testing
