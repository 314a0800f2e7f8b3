#include "midi/virtual_port.hpp"

namespace kvd {

VirtualPort::VirtualPort(std::string name, std::unique_ptr<VirtualPortHandle> handle)
    : name_(std::move(name)), handle_(std::move(handle)) {}

VirtualPort::~VirtualPort() { close(); }

void VirtualPort::send(const std::uint8_t* bytes, std::uint32_t length) noexcept {
  std::lock_guard lock(send_lock_);
  if (handle_) handle_->send_data(bytes, length);
}

void VirtualPort::ready() noexcept {
  std::lock_guard lock(send_lock_);
  if (handle_) handle_->ready();
}

bool VirtualPort::take_new_reader() noexcept {
  std::lock_guard lock(send_lock_);
  return handle_ && handle_->take_new_reader();
}

void VirtualPort::drain(std::chrono::milliseconds limit) noexcept {
  std::shared_ptr<VirtualPortHandle> handle;
  {
    std::lock_guard lock(send_lock_);
    handle = handle_;
  }
  // Outside the send lock: the engine's messages are not held up meanwhile.
  if (handle) handle->drain(limit);
}

void VirtualPort::close() noexcept {
  // Destroying the handle closes the port; doing it under the send lock means
  // a concurrent send either goes out first or finds the slot empty. A drain
  // going on closes it when it is done, having sent nothing.
  std::lock_guard lock(send_lock_);
  handle_.reset();
}

}  // namespace kvd
