#pragma once

#include <cstdint>
#include <optional>

#include "net/native_socket.hpp"

namespace kvd {

inline constexpr std::uint16_t INSTANCE_GUARD_PORT = 9209;

// Occupies a TCP port on 127.0.0.1 for as long as the program runs, so that a
// second copy finds it taken. Nothing is ever accepted on it. The socket is
// close-on-exec (not inherited on Windows) and sets no address-reuse option;
// on Windows it holds the port exclusively (SO_EXCLUSIVEADDRUSE), so no other
// program can bind it alongside.
class InstanceGuard {
 public:
  // The guard, or nullopt when the port can't be had (another copy, another
  // program, no permission: all mean "don't start").
  static std::optional<InstanceGuard> acquire(std::uint16_t port = INSTANCE_GUARD_PORT);

  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&& other) noexcept;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard();

  void release();
  net::NativeSocket fd() const { return fd_; }

 private:
  explicit InstanceGuard(net::NativeSocket fd) : fd_(fd) {}
  net::NativeSocket fd_ = net::NO_SOCKET;
};

inline constexpr const char* ALREADY_RUNNING_TEXT =
    "Korvanda is already running.\n\nOnly one copy can run - look for its window in the taskbar.";
inline constexpr const char* ALREADY_RUNNING_CAPTION = "Korvanda";

}  // namespace kvd
