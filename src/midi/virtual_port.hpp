#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "engine/daw_bytes.hpp"

namespace kvd {

// The name the DAW finds the port under.
inline constexpr std::string_view VIRTUAL_PORT_NAME = "Korvanda";

// One virtual port as a MIDI driver backend opened it. Destroying it closes
// the port at the driver and releases whatever the backend loaded.
class VirtualPortHandle : public DawSink {
 public:
  virtual ~VirtualPortHandle() = default;
  // Hands one whole MIDI message to the driver. Must not allocate or block on
  // anything but the driver itself; failures are the backend's to swallow.
  void send(std::span<const std::uint8_t> message) noexcept override = 0;
  // The set-up messages have been sent: a backend that plays keys into the
  // port itself may start now.
  virtual void ready() noexcept {}
  // True once a reader (a DAW) connected to the port since the last call.
  // Called from the port worker's thread only.
  virtual bool take_new_reader() noexcept { return false; }
  // Waits, at most `limit`, until everything sent so far has left for the
  // DAW; a backend that sends at once returns at once.
  void drain(std::chrono::milliseconds limit) noexcept override { (void)limit; }
};

// The port the DAW reads from: the one object between the engine and a
// backend. Empty until the port worker installs a handle whose set-up has
// gone out, so nothing reaches the DAW before it; messages sent while it is
// empty are dropped without a word. One lock, the output lock, serialises
// send, install and close, so no message reaches a handle being replaced; it
// is taken under the engine's control lock, never the other way round, and
// held for one message (or one keyboard message's few) at a time.
class VirtualPort final : public DawSink {
 public:
  explicit VirtualPort(std::string name = std::string(VIRTUAL_PORT_NAME));
  // Closes the handle installed, if any.
  ~VirtualPort();

  VirtualPort(const VirtualPort&) = delete;
  VirtualPort& operator=(const VirtualPort&) = delete;

  const std::string& name() const { return name_; }

  // Puts a handle in, or empties the port (null). The handle it replaces is
  // closed outside the output lock, once a drain going on is done with it.
  void install(std::unique_ptr<VirtualPortHandle> handle);
  // Empties the port; calling it again does nothing.
  void close() noexcept;
  bool up() noexcept;

  // Sends one message; with no handle in it is dropped.
  void send(std::span<const std::uint8_t> message) noexcept override;
  // Sends the messages in order, under one hold of the output lock.
  void send_all(const DawBytes& bytes) noexcept override;
  // Waits, at most `limit`, until what was sent has left, outside the output
  // lock: sends go on meanwhile.
  void drain(std::chrono::milliseconds limit) noexcept override;
  // True once a DAW connected to the port since the last call (a backend that
  // cannot tell never says so). For the port worker.
  bool take_new_reader() noexcept;

 private:
  // Swaps the handle in under the output lock and gives the old one back.
  std::shared_ptr<VirtualPortHandle> exchange(std::shared_ptr<VirtualPortHandle> next) noexcept;

  const std::string name_;
  std::mutex output_lock_;
  // Null while empty; a drain going on keeps its handle until it is done.
  std::shared_ptr<VirtualPortHandle> handle_;
};

}  // namespace kvd
