#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "engine/daw_bytes.hpp"

namespace kvd {

// One virtual output port as a MIDI driver backend opened it. Destroying it
// closes the port at the driver and releases whatever the backend loaded.
class VirtualPortHandle {
 public:
  virtual ~VirtualPortHandle() = default;
  // Hands one whole MIDI message to the driver. Must not allocate or block on
  // anything but the driver itself; failures are the backend's to swallow.
  virtual void send_data(const std::uint8_t* bytes, std::uint32_t length) noexcept = 0;
  // The set-up messages have been sent: a backend that plays keys into the
  // port itself may start now.
  virtual void ready() noexcept {}
  // True once a reader (a DAW) connected to the port since the last call.
  // Called from the port worker's thread only.
  virtual bool take_new_reader() noexcept { return false; }
  // Waits, at most `limit`, until everything sent so far has left for the
  // DAW; a backend that sends at once returns at once.
  virtual void drain(std::chrono::milliseconds limit) noexcept { (void)limit; }
};

// The port the DAW reads from. send and close are serialised by the send lock,
// so no message can reach a handle that is being closed.
class VirtualPort final : public DawSink {
 public:
  VirtualPort(std::string name, std::unique_ptr<VirtualPortHandle> handle);
  ~VirtualPort();

  VirtualPort(const VirtualPort&) = delete;
  VirtualPort& operator=(const VirtualPort&) = delete;

  const std::string& name() const { return name_; }

  // Sends one message; after close the bytes are dropped without a word.
  void send(const std::uint8_t* bytes, std::uint32_t length) noexcept;
  void send(std::span<const std::uint8_t> message) noexcept override {
    send(message.data(), static_cast<std::uint32_t>(message.size()));
  }
  // True once a DAW connected to the port since the last call (a backend that
  // cannot tell never says so).
  bool take_new_reader() noexcept;
  // Tells the backend that the set-up messages have been sent.
  void ready() noexcept;
  // Waits, at most `limit`, until what was sent has left; sends go on meanwhile.
  void drain(std::chrono::milliseconds limit) noexcept override;
  // Closes the port; calling it again does nothing.
  void close() noexcept;

 private:
  const std::string name_;
  std::mutex send_lock_;
  // Null once closed; a drain going on keeps the handle until it is done.
  std::shared_ptr<VirtualPortHandle> handle_;
};

}  // namespace kvd
