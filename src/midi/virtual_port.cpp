#include "midi/virtual_port.hpp"

#include <utility>

namespace kvd {

VirtualPort::VirtualPort(std::string name) : name_(std::move(name)) {}

VirtualPort::~VirtualPort() { close(); }

std::shared_ptr<VirtualPortHandle> VirtualPort::exchange(
    std::shared_ptr<VirtualPortHandle> next) noexcept {
  std::lock_guard lock(output_lock_);
  return std::exchange(handle_, std::move(next));
}

void VirtualPort::install(std::unique_ptr<VirtualPortHandle> handle) {
  // The old handle is let go here, outside the lock: a send either went to
  // it before the exchange or finds the new one, and closing a port (a JACK
  // client) keeps no key waiting.
  (void)exchange(std::move(handle));
}

void VirtualPort::close() noexcept { (void)exchange(nullptr); }

bool VirtualPort::up() noexcept {
  std::lock_guard lock(output_lock_);
  return handle_ != nullptr;
}

void VirtualPort::send(std::span<const std::uint8_t> message) noexcept {
  std::lock_guard lock(output_lock_);
  if (handle_) handle_->send(message);
}

void VirtualPort::send_all(const DawBytes& bytes) noexcept {
  std::lock_guard lock(output_lock_);
  if (!handle_) return;
  bytes.for_each([&](std::span<const std::uint8_t> m) { handle_->send(m); });
}

void VirtualPort::drain(std::chrono::milliseconds limit) noexcept {
  std::shared_ptr<VirtualPortHandle> handle;
  {
    std::lock_guard lock(output_lock_);
    handle = handle_;
  }
  // Outside the output lock: the engine's messages are not held up meanwhile.
  if (handle) handle->drain(limit);
}

bool VirtualPort::take_new_reader() noexcept {
  std::lock_guard lock(output_lock_);
  return handle_ && handle_->take_new_reader();
}

}  // namespace kvd
