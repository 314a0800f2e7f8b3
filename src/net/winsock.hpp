#pragma once

namespace kvd::net {

// Starts Winsock once for the whole process (WSAStartup 2.2) before the first
// socket; later calls do nothing. Windows only.
void ensure_winsock();

}  // namespace kvd::net
