#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/worker_pause.hpp"
#include "fakes.hpp"
#include "midi/keyboard_ports.hpp"
#include "midi/virtual_port_driver.hpp"

namespace kvd::testing {

// A driver that fails with the queued texts, in order, then opens a recording
// port. An empty text in the queue means "open this time".
class FakeDriver final : public VirtualPortDriver {
 public:
  explicit FakeDriver(std::deque<std::string> failures) : failures_(std::move(failures)) {}

  PortAttempt open(const std::string& name, PortLostCallback on_lost) override {
    ++attempts;
    opened_name = name;
    lost = std::move(on_lost);
    if (!failures_.empty()) {
      std::string failure = failures_.front();
      failures_.pop_front();
      if (!failure.empty()) return Failure{failure};
    }
    return std::unique_ptr<VirtualPortHandle>(std::make_unique<RecordingVirtualPortHandle>(port));
  }

  std::shared_ptr<PortLog> port = std::make_shared<PortLog>();
  int attempts = 0;
  std::string opened_name;
  PortLostCallback lost;

 private:
  std::deque<std::string> failures_;
};

// Records every wait and allows a fixed number of them; the next one stops the worker.
struct RecordingPause {
  explicit RecordingPause(int allowed) : allowed(allowed) {}
  Pause pause() {
    return [this](std::chrono::milliseconds interval) {
      if (each_wait) each_wait();
      waits.push_back(interval);
      return static_cast<int>(waits.size()) <= allowed;
    };
  }
  int allowed;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> each_wait;  // e.g. let the publisher catch up, as it would in the program
};

// What a fake input was asked to do, shared with the test.
struct InputLog {
  std::mutex mutex;
  std::vector<std::string> opened;  // ids, in order
  std::vector<std::string> closed;  // ids, in order
  std::function<void()> on_close;   // called as a connection closes, if set
};

class FakeConnection final : public KeyboardConnection {
 public:
  FakeConnection(std::string id, KeyboardDelivery deliver, std::shared_ptr<InputLog> log)
      : id_(std::move(id)), deliver_(std::move(deliver)), log_(std::move(log)) {}
  ~FakeConnection() override { close(); }
  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
    if (log_->on_close) log_->on_close();
    std::lock_guard lock(log_->mutex);
    log_->closed.push_back(id_);
  }
  void play(const Bytes& message) {
    if (!closed_) deliver_(message);
  }
  // What a backend does when it learns the connection may be gone.
  void look_now() {
    if (deliver_.look_now) deliver_.look_now();
  }
  bool lost() const noexcept override { return system_gone; }
  std::atomic<bool> system_gone{false};  // the connection died under the keyboard

 private:
  std::string id_;
  KeyboardDelivery deliver_;
  std::shared_ptr<InputLog> log_;
  bool closed_ = false;
};

// Inputs the test lists and makes busy at will.
class FakeKeyboardPorts final : public KeyboardPorts {
 public:
  std::vector<PortEntry> list() override {
    ++listings;
    if (next_listings_.empty()) return ports;
    auto out = next_listings_.front();
    next_listings_.pop_front();
    return out;
  }
  KeyboardOpening open(const PortEntry& entry, KeyboardDelivery deliver) override {
    for (const auto& busy_id : busy) {
      if (busy_id == entry.id) return Failure{"busy"};
    }
    {
      std::lock_guard lock(log->mutex);
      log->opened.push_back(entry.id);
    }
    auto c = std::make_unique<FakeConnection>(entry.id, std::move(deliver), log);
    last = c.get();
    return std::unique_ptr<KeyboardConnection>(std::move(c));
  }
  // The listing after the next one(s) differs: for ports vanishing between two listings.
  void then_list(std::vector<PortEntry> entries) { next_listings_.push_back(std::move(entries)); }

  std::vector<PortEntry> ports;
  std::vector<std::string> busy;  // ids that refuse to open
  std::shared_ptr<InputLog> log = std::make_shared<InputLog>();
  FakeConnection* last = nullptr;
  int listings = 0;

 private:
  std::deque<std::vector<PortEntry>> next_listings_;
};

}  // namespace kvd::testing
