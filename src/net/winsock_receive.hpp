#pragma once

#include "net/udp_socket.hpp"

namespace kvd::net {

// What a failed recvfrom on a Winsock UDP socket means for the caller.
struct ReceiveErrorOutcome {
  enum class Action {
    Retry,     // nothing to report: receive again
    TimedOut,  // the receive time-out passed
    TooLong,   // the datagram did not fit the buffer; its rest was dropped
    Failed,    // report the error
  };
  Action action = Action::Failed;
};

// WSAETIMEDOUT is the receive time-out; WSAEMSGSIZE an over-long datagram;
// WSAECONNRESET the refusal of an earlier send (ICMP port unreachable), an
// error only on a socket that asked for such reports; WSAEINTR is retried.
ReceiveErrorOutcome classify_receive_error(int wsa_error, bool reports_send_errors);

}  // namespace kvd::net
