#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "udp_test_peer.hpp"

namespace kvd::net {
namespace {

using namespace kvd::testing;

UdpSocket bound(Ipv4Endpoint at) {
  auto socket = UdpSocket::bind(at);
  if (!socket.ok()) throw std::runtime_error("bind: " + socket.failure().text());
  return std::move(socket).value();
}

// What a receive found; a failure, which none of these tests expects, fails
// the test and counts as a time-out.
Arrival::Kind kind_of(const Result<Arrival, OsError>& received) {
  if (!received.ok()) {
    ADD_FAILURE() << "receive failed: " << received.failure().text();
    return Arrival::Kind::TimedOut;
  }
  return received.value().kind;
}

TEST(OsErrorText, IsTheSystemMessageWithItsNumber) {
#ifdef _WIN32
  // The wording is the system's own (Wine's differs from Windows'): only its
  // form is fixed, one message as the system ends it (its full stop kept) with
  // no line break, then the number.
  for (const int code : {ADDRESS_IN_USE, DATAGRAM_REFUSED}) {
    const std::string text = OsError{code}.text();
    const std::string number = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), number.size());
    EXPECT_EQ(text.substr(text.size() - number.size()), number);
    const std::string message = text.substr(0, text.size() - number.size());
    // Wine's message table has no texts for Winsock's numbers.
    if (!running_under_wine()) {
      EXPECT_NE(message, "Unknown error");
    }
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(message.back(), ' ') << message;
  }
#else
  EXPECT_EQ(OsError{EADDRINUSE}.text(), "Address already in use (os error 98)");
  EXPECT_EQ(OsError{ECONNREFUSED}.text(), "Connection refused (os error 111)");
#endif
}

TEST(UdpSocket, BindingATakenPortFailsWithAddressInUse) {
  UdpSocket first = bound({IPV4_ANY, 9009});
  auto second = UdpSocket::bind({IPV4_ANY, 9009});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.failure().code, ADDRESS_IN_USE);
  first.close();
  EXPECT_TRUE(UdpSocket::bind({IPV4_ANY, 9009}).ok());
}

TEST(UdpSocket, ReceiveGivesTheSenderAndTheSize) {
  UdpSocket a = bound({LOOPBACK, 0});
  const net::Ipv4Address sender_host = running_under_wine() ? LOOPBACK : OTHER_HOST;
  UdpTestPeer b(0, sender_host);
  b.send({1, 2, 3}, a.local_port());
  std::array<std::uint8_t, 64> buffer{};
  const auto received = a.receive(buffer);
  ASSERT_TRUE(received.ok()) << received.failure().text();
  const Arrival& r = received.value();
  ASSERT_EQ(r.kind, Arrival::Kind::Datagram);
  EXPECT_EQ(r.size, 3u);
  EXPECT_EQ(r.from, (Ipv4Endpoint{sender_host, b.port()}));
  EXPECT_EQ(buffer[2], 3);
}

TEST(UdpSocket, DatagramsLongerThanTheBufferAreRecognised) {
  UdpSocket a = bound({LOOPBACK, 0});
  UdpTestPeer b;
  struct Case {
    std::size_t sent;
    Arrival::Kind kind;
    std::size_t size;
  };
  for (const Case& c :
       {Case{64, Arrival::Kind::Datagram, 64}, Case{65, Arrival::Kind::TooLong, 0},
        Case{0, Arrival::Kind::Datagram, 0}, Case{2000, Arrival::Kind::TooLong, 0}}) {
    b.send(Bytes(c.sent, 0xB0), a.local_port());
    std::array<std::uint8_t, 64> buffer{};
    const auto received = a.receive(buffer);
    ASSERT_TRUE(received.ok()) << c.sent << ": " << received.failure().text();
    const Arrival& r = received.value();
    EXPECT_EQ(r.kind, c.kind) << c.sent;
    EXPECT_EQ(r.size, c.size) << c.sent;
    EXPECT_EQ(r.from.port, b.port());
  }
}

TEST(UdpSocket, TimeOutIsSharedWithTheDuplicate) {
  UdpSocket a = bound({LOOPBACK, 0});
  ASSERT_TRUE(a.set_receive_timeout(std::chrono::milliseconds(20)).ok());
  auto duplicate = a.duplicate();
  ASSERT_TRUE(duplicate.ok()) << duplicate.failure().text();
  UdpSocket dup = std::move(duplicate).value();
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(kind_of(dup.receive(buffer)), Arrival::Kind::TimedOut);

  // The duplicate reads what arrives on the shared socket, and lives on after
  // the original is closed.
  UdpTestPeer b;
  const std::uint16_t port = a.local_port();
  a.close();
  b.send({7}, port);
  ASSERT_EQ(kind_of(dup.receive(buffer)), Arrival::Kind::Datagram);
  EXPECT_EQ(buffer[0], 7);
}

// Linux keeps quiet about a refused datagram on an unconnected socket unless
// IP_RECVERR is set; with it the next receive fails with ECONNREFUSED, and the
// socket keeps working afterwards. Windows reports WSAECONNRESET unless told
// not to; Wine never reports it, so there only the quiet half can be seen
// (the decision itself is tested in WinsockReceiveError).
TEST(UdpSocket, RefusedSendIsReportedOnlyWhenAskedFor) {
  for (bool report : {false, true}) {
    SCOPED_TRACE(report);
    if (report && running_under_wine()) continue;
    UdpSocket a = bound({LOOPBACK, 0});
    (void)a.set_receive_timeout(std::chrono::milliseconds(100));
    if (report) {
      ASSERT_TRUE(a.report_send_errors().ok());
    }
    std::uint16_t closed_port;
    {
      UdpTestPeer gone;
      closed_port = gone.port();
    }
    ASSERT_TRUE(a.send_to(Bytes{1}, {LOOPBACK, closed_port}).ok());
    std::array<std::uint8_t, 8> buffer{};
    const auto r = a.receive(buffer);
    if (report) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure().code, DATAGRAM_REFUSED);
    } else {
      EXPECT_EQ(kind_of(r), Arrival::Kind::TimedOut);
    }
    UdpTestPeer b;
    b.send({9}, a.local_port());
    EXPECT_EQ(kind_of(a.receive(buffer)), Arrival::Kind::Datagram);
    EXPECT_EQ(kind_of(a.receive(buffer)), Arrival::Kind::TimedOut);
  }
}

// A host or network out of reach for now, as the system says it on sending
// or receiving, is told apart from a refusal by the host itself (the phone's
// sessions outlast the first, not the second). Wine reports neither, so on
// Windows the decision is tested here alone.
TEST(UdpSocket, UnreachableErrors) {
#ifdef _WIN32
  const int passing[] = {WSAEHOSTUNREACH, WSAENETUNREACH, WSAEHOSTDOWN, WSAENETDOWN};
  const int lasting[] = {0, WSAECONNRESET, WSAEADDRINUSE, WSAEMSGSIZE, WSAEACCES};
#else
  const int passing[] = {EHOSTUNREACH, ENETUNREACH, EHOSTDOWN, ENETDOWN};
  const int lasting[] = {0, ECONNREFUSED, EADDRINUSE, EMSGSIZE, EACCES, EPERM};
#endif
  for (int code : passing) EXPECT_TRUE(is_unreachable(OsError{code})) << code;
  for (int code : lasting) EXPECT_FALSE(is_unreachable(OsError{code})) << code;
}

TEST(Ipv4Text, DottedDecimalBothWays) {
  EXPECT_EQ(ipv4_text(0xC0A80114), "192.168.1.20");
  EXPECT_EQ(parse_ipv4("192.168.1.20"), 0xC0A80114u);
  EXPECT_EQ(parse_ipv4("127.0.0.1"), IPV4_LOOPBACK);
  EXPECT_EQ(parse_ipv4("256.1.1.1"), std::nullopt);
  EXPECT_EQ(parse_ipv4("fe80::1"), std::nullopt);
}

}  // namespace
}  // namespace kvd::net
