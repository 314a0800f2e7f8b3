#include <gtest/gtest.h>
#include <winsock2.h>

#include "net/winsock_receive.hpp"

namespace kvd::net {
namespace {

using Action = ReceiveErrorOutcome::Action;

// What each error of a failed recvfrom becomes. Wine never produces
// WSAECONNRESET for a refused UDP datagram, so this table is where that
// decision is checked.
TEST(WinsockReceiveError, EachErrorHasItsMeaning) {
  struct Case {
    int error;
    bool reports_send_errors;
    Action expected;
  };
  const Case cases[] = {
      {WSAETIMEDOUT, false, Action::TimedOut}, {WSAEWOULDBLOCK, true, Action::TimedOut},
      {WSAEMSGSIZE, false, Action::TooLong},   {WSAEMSGSIZE, true, Action::TooLong},
      {WSAECONNRESET, true, Action::Failed},  // the phone's port refused our datagram
      {WSAECONNRESET, false, Action::Retry},  // not asked for: not an error
      {WSAEINTR, false, Action::Retry},        {WSAENOTSOCK, false, Action::Failed},
      {WSAENETDOWN, true, Action::Failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_receive_error(c.error, c.reports_send_errors).action, c.expected)
        << "error " << c.error << (c.reports_send_errors ? " reporting" : " not reporting");
  }
}

}  // namespace
}  // namespace kvd::net
