#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include "relayed_child_process.hpp"  // the peer runs outside Wine
#include "udp_test_peer.hpp"
#else
#include "child_process.hpp"
#endif
#include "engine/phone_control.hpp"
#include "fakes.hpp"
#include "session_harness.hpp"

// The npm package rtpmidi, which nobody on the team wrote, plays the iPhone.
// scripts/test installs it from tests/peers/package-lock.json with npm ci.

namespace kvd {
namespace {

using namespace kvd::testing;
using ::testing::ElementsAre;
using Connection = CallbackRecord::Connection;

constexpr std::uint16_t PHONE_PORT = 5004;
const std::string NAME_TEXT = "Test iPhone";
const std::string PEERS = KVD_PEERS_DIR;

struct RtpMidiPeerTest : ::testing::Test {
  EngineFixture fix;
  std::unique_ptr<ChildProcess> peer;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(PEERS + "/node_modules/rtpmidi"))
        << "run npm ci in " << PEERS << " (scripts/test does)";
    peer = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", "rtpmidi_phone.js", "127.0.0.1",
                                 std::to_string(PHONE_PORT)},
        PEERS);
    ASSERT_EQ(peer->read_line("PEER ", 10s), "ready");
  }

  std::unique_ptr<SessionRun> start_session(AppleMidiOptions options) {
    return std::make_unique<SessionRun>(PHONE_PORT, std::move(options), NAME_TEXT,
                                        [engine = fix.engine](std::span<const std::uint8_t> m) {
                                          engine->handle_phone_message(m);
                                        });
  }

  // The peer accepts both invitations, then completes its own clock round,
  // which needs our answer to its CK 0.
  void expect_open_and_synced(SessionRun& run) {
    ASSERT_EQ(peer->read_line("PEER ", 10s), "connected");
    ASSERT_EQ(peer->read_line("PEER ", 10s), "synced");
    EXPECT_THAT(run.record().connections(), ElementsAre(Connection{NAME_TEXT, true}));
  }
};

TEST_F(RtpMidiPeerTest, ControlChangesReachTheEngineAndSigintEndsTheSession) {
  auto run = start_session(AppleMidiOptions{});
  expect_open_and_synced(*run);

  // Sent as one packet, with running status and delta times between them.
  peer->write_line("b06500 b06402 b00646 b01408 b01412");
  ASSERT_EQ(peer->read_line("PEER ", 5s), "sent");
  ASSERT_TRUE(eventually([&] { return run->record().midi().size() == 5; }));
  EXPECT_THAT(run->record().midi(),
              ElementsAre(Bytes{0xB0, 101, 0}, Bytes{0xB0, 100, 2}, Bytes{0xB0, 6, 70},
                          Bytes{0xB0, 20, 8}, Bytes{0xB0, 20, 18}));
  EXPECT_EQ(fix.control().transpose, 6);
  EXPECT_EQ(fix.control().flats, PitchClassSet::of({4, 9}));

  // SIGINT makes the peer say BY on our control port.
  peer->signal(SIGINT);
  ASSERT_TRUE(run->ended());
  EXPECT_THAT(run->record().connections(),
              ElementsAre(Connection{NAME_TEXT, true}, Connection{NAME_TEXT, false}));
  const int status = peer->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// SIGTERM makes the peer vanish without a word; its host then refuses our next
// CK 0 and the session ends on that receive error.
TEST_F(RtpMidiPeerTest, VanishedPeerIsNoticedAtTheNextClockSync) {
#ifdef _WIN32
  // Wine never reports the refusal (WSAECONNRESET) that Windows does; the
  // decision is tested on its own (WinsockReceiveError).
  if (running_under_wine()) GTEST_SKIP() << "Wine reports no refused datagram";
#endif
  AppleMidiOptions options;
  options.sync_interval = 300ms;
  options.receive_timeout = 100ms;
  auto run = start_session(options);
  expect_open_and_synced(*run);

  peer->signal(SIGTERM);
  peer->wait();
  ASSERT_TRUE(run->ended());
  EXPECT_THAT(run->record().connections(),
              ElementsAre(Connection{NAME_TEXT, true}, Connection{NAME_TEXT, false}));
}

}  // namespace
}  // namespace kvd
