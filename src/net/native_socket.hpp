#pragma once

#include <cstdint>

namespace kvd::net {

// The system's handle of a socket: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket NO_SOCKET = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket NO_SOCKET = -1;
#endif

}  // namespace kvd::net
