#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fakes.hpp"
#include "phone/android_link.hpp"
#include "udp_test_peer.hpp"
#ifdef _WIN32
#include "udp_table_windows.hpp"
#else
#include "proc_net.hpp"
#endif

namespace kvd {
namespace {

using namespace kvd::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Bytes REPLY = bytes_of("KVDA");
const std::string CONNECTED_LINE = "\"Android phone connected (Wi-Fi)\"";

// The Android link worker on port 9009 of the test's own network namespace,
// stopped and joined when the test ends.
struct AndroidLinkFixture : ::testing::Test {
  EngineFixture fix;  // reading its events drains what the link queued, in order
  std::stop_source stop;
  std::mutex sleeps_mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  std::thread worker;

  void start() {
    AndroidLinkOptions options;
    options.stop = stop.get_token();
    // Every wait is recorded and shortened, so the 3-second retry is seen
    // without the test waiting for it.
    options.pause = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(sleeps_mutex);
        sleeps.push_back(d);
      }
      std::this_thread::sleep_for(5ms);
      return !stop.stop_requested();
    };
    worker = std::thread(android_link_worker, fix.engine, options);
  }
  ~AndroidLinkFixture() override {
    stop.request_stop();
    if (worker.joinable()) worker.join();
  }

  std::size_t sleep_count() {
    std::lock_guard lock(sleeps_mutex);
    return sleeps.size();
  }

  // Sends and waits for the link's answer; the link handles datagrams in
  // order, so once this returns everything sent before it has been handled.
  void exchange(UdpTestPeer& phone, const Bytes& datagram) {
    phone.send(datagram, ANDROID_PORT);
    const auto answer = phone.receive();
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->bytes, REPLY);
    EXPECT_EQ(answer->from.port, ANDROID_PORT);
  }
  void keep_alive_handshake(UdpTestPeer& phone) { exchange(phone, {ANDROID_KEEP_ALIVE}); }

  // Waits until the worker holds the port, so that every datagram the test
  // sends is received exactly once. Looks without binding: a test socket on
  // the port, however briefly, could make the worker's own bind fail.
  void wait_listening() {
#ifdef _WIN32
    ASSERT_TRUE(eventually([] { return udp_port_bound(ANDROID_PORT); }));
#else
    ASSERT_TRUE(
        eventually([] { return find_socket_entry("/proc/net/udp", ANDROID_PORT).has_value(); }));
#endif
  }

  // The phone's first datagram; waits for the status event that follows its
  // answer.
  void first_contact(UdpTestPeer& phone, const Bytes& datagram) {
    wait_listening();
    exchange(phone, datagram);
    ASSERT_TRUE(eventually([&] { return !fix.payloads_of("status").empty(); }));
  }

  std::vector<std::string> logs() { return fix.payloads_of("log"); }
};

TEST_F(AndroidLinkFixture, FreePortListensWithoutALogLine) {
  start();
  UdpTestPeer phone;
  first_contact(phone, {ANDROID_KEEP_ALIVE});
  EXPECT_THAT(logs(), ElementsAre(CONNECTED_LINE));
  EXPECT_EQ(sleep_count(), 0u);
}

TEST_F(AndroidLinkFixture, KeepAlivesAreAnsweredAndConnectOnce) {
  start();
  UdpTestPeer phone;
  first_contact(phone, {ANDROID_KEEP_ALIVE});
  for (int i = 0; i < 3; ++i) keep_alive_handshake(phone);
  // A keep-alive carrying what would be a control change is still only a
  // keep-alive: nothing reaches the phone intake.
  exchange(phone, {ANDROID_KEEP_ALIVE, 0xB0, 20, 8});

  EXPECT_TRUE(fix.engine->get_status().android_connected);
  EXPECT_THAT(logs(), ElementsAre(CONNECTED_LINE));
  const auto statuses = fix.payloads_of("status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_THAT(statuses[0], ::testing::HasSubstr("\"android_connected\":true"));
  EXPECT_TRUE(fix.control().flats.empty());
  // "log" comes before the "status" of the same change.
  EXPECT_EQ(fix.events().front().event, "log");
}

TEST_F(AndroidLinkFixture, ControlChangesReachTheEngine) {
  start();
  UdpTestPeer phone;
  first_contact(phone, {0xB4, 0x14, 0x05});  // CC 20 = 5 on channel 5: pitch class 2
  EXPECT_EQ(fix.control().flats, PitchClassSet::of({2}));

  for (const Bytes& cc : {Bytes{0xB0, 101, 0}, Bytes{0xB0, 100, 2}, Bytes{0xB0, 6, 70}}) {
    exchange(phone, cc);
  }
  EXPECT_EQ(fix.control().transpose, 6);
  EXPECT_EQ(fix.engine->get_status().transpose, 6);
  EXPECT_THAT(logs(), ElementsAre("\"maqam update: quarter-flats [2]\"", CONNECTED_LINE,
                                  "\"transpose -> +6\""));
}

TEST_F(AndroidLinkFixture, DatagramSizesAtTheLimit) {
  start();
  UdpTestPeer phone;
  UdpTestPeer second;
  first_contact(phone, {0xC0, 0x05});  // 2 bytes: answered, connects, no effect
  EXPECT_TRUE(fix.engine->get_status().android_connected);
  EXPECT_TRUE(fix.control().flats.empty());

  Bytes sixty_four(64, 0x00);
  sixty_four[0] = 0xB0;
  sixty_four[1] = 20;
  sixty_four[2] = 8;
  exchange(phone, sixty_four);
  EXPECT_EQ(fix.control().flats, PitchClassSet::of({4}));

  Bytes sixty_five(65, 0x00);
  sixty_five[0] = 0xB0;
  sixty_five[1] = 20;
  sixty_five[2] = 127;  // would empty the set
  phone.send(sixty_five, ANDROID_PORT);
  phone.send({}, ANDROID_PORT);  // empty: no answer either
  keep_alive_handshake(second);  // handled after both
  EXPECT_TRUE(phone.idle());
  EXPECT_EQ(fix.control().flats, PitchClassSet::of({4}));
}

TEST_F(AndroidLinkFixture, EveryPhoneIsAnsweredAtItsOwnAddress) {
  start();
  UdpTestPeer first;
  UdpTestPeer from_new_port;
  UdpTestPeer other_host(0, OTHER_HOST);
  first_contact(first, {ANDROID_KEEP_ALIVE});
  from_new_port.send({ANDROID_KEEP_ALIVE}, ANDROID_PORT);
  other_host.send({ANDROID_KEEP_ALIVE}, ANDROID_PORT);
  const auto a = from_new_port.receive();
  const auto b = other_host.receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, REPLY);
  EXPECT_EQ(b->bytes, REPLY);
  EXPECT_TRUE(first.idle());
  EXPECT_THAT(logs(), ElementsAre(CONNECTED_LINE));
  EXPECT_EQ(fix.payloads_of("status").size(), 1u);
}

TEST_F(AndroidLinkFixture, SilenceKeepsThePhoneConnected) {
  start();
  UdpTestPeer phone;
  first_contact(phone, {ANDROID_KEEP_ALIVE});
  std::this_thread::sleep_for(200ms);  // several of the worker's wake-ups
  EXPECT_TRUE(fix.engine->get_status().android_connected);
}

TEST_F(AndroidLinkFixture, BusyPortIsLoggedOnceRetriedAndAcquired) {
  auto holder = std::make_unique<UdpTestPeer>(ANDROID_PORT, net::IPV4_ANY);
  start();
  ASSERT_TRUE(eventually([&] { return sleep_count() >= 3; }));
  EXPECT_THAT(logs(), ElementsAre("\"UDP 9009 busy (" + OsError{ADDRESS_IN_USE}.text() +
                                  ") - retrying...\""));
  holder.reset();

  UdpTestPeer phone;
  first_contact(phone, {ANDROID_KEEP_ALIVE});
  EXPECT_THAT(logs(), ElementsAre(::testing::StartsWith("\"UDP 9009 busy ("),
                                  "\"UDP 9009 acquired - Android link on\"", CONNECTED_LINE));
  std::lock_guard lock(sleeps_mutex);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(3000));
}

// Called directly, with a socket of the test's own: an empty datagram is
// dropped before anything is looked at.
TEST(AndroidDatagram, EmptyChangesNothingAndIsNotAnswered) {
  EngineFixture fix;
  UdpTestPeer link;
  UdpTestPeer phone;
  handle_android_datagram(*fix.engine, link.socket(), {}, {LOOPBACK, phone.port()});
  EXPECT_FALSE(fix.engine->get_status().android_connected);
  EXPECT_THAT(fix.events(), IsEmpty());
  EXPECT_TRUE(phone.idle());

  handle_android_datagram(*fix.engine, link.socket(), Bytes{ANDROID_KEEP_ALIVE},
                          {LOOPBACK, phone.port()});
  EXPECT_TRUE(fix.engine->get_status().android_connected);
  const auto answer = phone.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, REPLY);
}

}  // namespace
}  // namespace kvd
