/*
 * Tests the WinMM keyboard input against a table of fake WinMM functions, so no MIDI device is
 * needed. A test fills in the devices, lists or opens them through WinMmKeyboardPorts, and then
 * drives the callback that the open call stored, as a driver would. What the backend passes on is
 * collected in Delivered, while the fake writes down the calls that open, feed and close a device.
 * Much of the checking compares that record with the expected order of calls, for a good open, for
 * a refusal at several steps and for closing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "midi/windows/winmm_keyboard_ports.hpp"

namespace kvd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// A WinMM input device as the fake system shows it.
struct FakeDevice {
  FakeDevice(std::wstring product, std::optional<std::wstring> path, bool caps_refused = false,
             std::optional<ULONG> claimed_size = std::nullopt)
      : product(std::move(product)),
        path(std::move(path)),
        caps_refused(caps_refused),
        claimed_size(claimed_size) {}
  std::wstring product;              // copied into szPname, cut at 32 units, no NUL added
  std::optional<std::wstring> path;  // nullopt: the driver refuses the size query
  bool caps_refused;
  std::optional<ULONG> claimed_size;  // a size query answer other than the path's own
};

// The WinMM of the tests: devices to list, refusals to make, a record of
// every call, and the callback of the open device to drive.
struct FakeWinMm {
  std::vector<FakeDevice> devices;
  // Compared with the whole text of a call, index included, so "add 2" refuses the third buffer
  // and lets the first two through.
  std::string refuse;  // e.g. "open 1", "prepare 2", "add 0", "start"

  // Guards calls and queued, since one test delivers, closes and reads the record from different
  // threads.
  std::mutex mutex;
  std::vector<std::string> calls;
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  std::deque<MIDIHDR*> queued;  // buffers the driver holds, oldest first

  void record(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // The call is recorded before it is refused, so a refused step still shows up in the expected
  // lists.
  MMRESULT answer(const std::string& call) {
    record(call);
    return call == refuse ? MMSYSERR_ERROR : MMSYSERR_NOERROR;
  }
  // The mutex must not be held here: the backend gives buffers back from inside its callback, and
  // that call locks the same mutex again.
  void call_back(UINT message, DWORD_PTR param1) {
    reinterpret_cast<void(CALLBACK*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)>(callback)(
        HANDLE_VALUE, message, instance, param1, 1234);
  }
  // The status is the lowest byte and the data bytes follow above it: 0x643C90 is the message 90
  // 3C 64.
  void short_message(std::uint32_t packed) { call_back(MIM_DATA, packed); }
  // Fills the oldest queued buffer and hands it back, as the driver does.
  void long_message(UINT message, const Bytes& bytes) {
    MIDIHDR* header = nullptr;
    {
      std::lock_guard lock(mutex);
      ASSERT_FALSE(queued.empty());
      header = queued.front();
      queued.pop_front();
    }
    // The caller keeps the bytes within the 1024 that a buffer holds; the copy goes straight into
    // the backend's memory.
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(header->lpData));
    header->dwBytesRecorded = static_cast<DWORD>(bytes.size());
    call_back(message, reinterpret_cast<DWORD_PTR>(header));
  }

  static inline const HMIDIIN HANDLE_VALUE = reinterpret_cast<HMIDIIN>(0x5150);
};
// The functions of the table capture nothing, so they find the fake of the running test through
// this pointer. The fixture sets it and clears it again, and a call outside a test's lifetime
// would go through null.
FakeWinMm* g_winmm = nullptr;

// The names "prepare 0" to "add 3" rely on the backend having put the buffer's number into dwUser
// before it prepares the buffer.
std::string index_of(LPMIDIHDR header) { return std::to_string(header->dwUser); }

// The functions are matched to the fields of WinMmApi by position: count, capabilities, device
// message, open, prepare, add, start, reset, stop, unprepare, close. The first three leave no
// record.
const WinMmApi FAKE_WINMM = {
    []() -> UINT { return static_cast<UINT>(g_winmm->devices.size()); },
    [](UINT_PTR device, LPMIDIINCAPSW caps, UINT size) -> MMRESULT {
      if (device >= g_winmm->devices.size() || size != sizeof(MIDIINCAPSW))
        return MMSYSERR_BADDEVICEID;
      const FakeDevice& d = g_winmm->devices[device];
      if (d.caps_refused) return MMSYSERR_NODRIVER;
      *caps = MIDIINCAPSW{};
      // A name of 32 units or more fills szPname to its end with no NUL after it, so a reader has
      // to stop at the array's size.
      std::copy_n(d.product.begin(), std::min<std::size_t>(d.product.size(), 32), caps->szPname);
      return MMSYSERR_NOERROR;
    },
    [](HMIDIIN handle, UINT message, DWORD_PTR param1, DWORD_PTR param2) -> MMRESULT {
      // For the interface queries WinMM takes a device number in place of an open handle, so the
      // handle is read as an index here.
      const auto device = reinterpret_cast<UINT_PTR>(handle);
      if (device >= g_winmm->devices.size()) return MMSYSERR_BADDEVICEID;
      const FakeDevice& d = g_winmm->devices[device];
      if (!d.path) return MMSYSERR_NOTSUPPORTED;
      // The size is in bytes and counts the closing NUL. The five units of \\?\k give (5 + 1) * 2
      // = 12, since wchar_t has two bytes on Windows.
      const ULONG own = static_cast<ULONG>((d.path->size() + 1) * sizeof(wchar_t));
      if (message == QUERY_DEVICE_INTERFACE_SIZE) {
        *reinterpret_cast<ULONG*>(param1) = d.claimed_size.value_or(own);
        return MMSYSERR_NOERROR;
      }
      if (message == QUERY_DEVICE_INTERFACE) {
        if (param2 < own) return MMSYSERR_INVALPARAM;
        std::copy_n(d.path->c_str(), d.path->size() + 1, reinterpret_cast<wchar_t*>(param1));
        return MMSYSERR_NOERROR;
      }
      return MMSYSERR_NOTSUPPORTED;
    },
    [](LPHMIDIIN handle, UINT device, DWORD_PTR callback, DWORD_PTR instance,
       DWORD flags) -> MMRESULT {
      // Wrong flags change the recorded text, so the comparison with the expected calls fails and
      // shows why.
      const std::string call = "open " + std::to_string(device) +
                               (flags == CALLBACK_FUNCTION ? "" : " (not a function callback)");
      // A refused open stores neither callback nor handle, so there is nothing to close
      // afterwards.
      if (g_winmm->answer(call) != MMSYSERR_NOERROR) return MMSYSERR_ALLOCATED;
      g_winmm->callback = callback;
      g_winmm->instance = instance;
      *handle = FakeWinMm::HANDLE_VALUE;
      return MMSYSERR_NOERROR;
    },
    [](HMIDIIN, LPMIDIHDR header, UINT) -> MMRESULT {
      const bool right = header->dwBufferLength == 1024 && header->lpData != nullptr;
      return g_winmm->answer("prepare " + index_of(header) + (right ? "" : " (odd buffer)"));
    },
    [](HMIDIIN, LPMIDIHDR header, UINT) -> MMRESULT {
      const MMRESULT r = g_winmm->answer("add " + index_of(header));
      // Only an accepted buffer joins the queue; a refused one does not come back during reset.
      if (r == MMSYSERR_NOERROR) {
        std::lock_guard lock(g_winmm->mutex);
        g_winmm->queued.push_back(header);
      }
      return r;
    },
    [](HMIDIIN) -> MMRESULT { return g_winmm->answer("start"); },
    [](HMIDIIN) -> MMRESULT {
      g_winmm->record("reset");
      // Every buffer comes back, empty, through the callback.
      std::deque<MIDIHDR*> back;
      {
        std::lock_guard lock(g_winmm->mutex);
        // The queue is emptied under the lock and the callbacks run after it is released. A
        // backend that queued a buffer again during reset would not make this loop endless, but
        // its "add" would appear in the record.
        back.swap(g_winmm->queued);
      }
      for (MIDIHDR* header : back) {
        header->dwBytesRecorded = 0;
        g_winmm->call_back(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header));
      }
      return MMSYSERR_NOERROR;
    },
    [](HMIDIIN) -> MMRESULT { return g_winmm->answer("stop"); },
    [](HMIDIIN, LPMIDIHDR header, UINT) -> MMRESULT {
      g_winmm->record("unprepare " + index_of(header));
      return MIDIERR_STILLPLAYING;  // refused: closing goes on regardless
    },
    [](HMIDIIN) -> MMRESULT {
      const MMRESULT r = g_winmm->answer("close");
      // The callback runs inside the close call and on the same thread, so the backend must not
      // hold a lock here that its callback also takes.
      if (r == MMSYSERR_NOERROR) g_winmm->call_back(MIM_CLOSE, 0);  // as WinMM does
      return r;
    },
};

// What reached keyboard translation, in order.
struct Delivered {
  std::mutex mutex;
  std::vector<Bytes> messages;
  std::function<void()> during;  // runs inside each delivery
  std::atomic<int> looks{0};     // the backend's asks to look at the connection now

  // The DAW's side is not looked at here.
  struct Nowhere final : DawSink {
    void send(std::span<const std::uint8_t>) noexcept override {}
  };

  KeyboardDelivery delivery() {
    return {[this](std::span<const std::uint8_t> m, DawSink&) {
              {
                std::lock_guard lock(mutex);
                // The bytes are copied because the span points into a buffer that goes back to the
                // driver after the delivery.
                messages.emplace_back(m.begin(), m.end());
              }
              // Runs after the lock is released, so a delivery held up here does not block all().
              if (during) during();
            },
            std::make_shared<Nowhere>(), [this] { ++looks; }};
  }
  std::vector<Bytes> all() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

class WinMmKeyboardPortsTest : public ::testing::Test {
 protected:
  // The pointer is set after the members are built, so constructing inputs must not call into the
  // table yet.
  WinMmKeyboardPortsTest() { g_winmm = &winmm; }
  ~WinMmKeyboardPortsTest() override { g_winmm = nullptr; }

  WinMmKeyboardPorts inputs{FAKE_WINMM};
  FakeWinMm winmm;
  Delivered delivered;
};

// Four buffers are prepared and queued before the device starts, so the first long message already
// finds one waiting.
const std::vector<std::string> OPEN_CALLS = {"open 0", "prepare 0", "add 0", "prepare 1",
                                             "add 1",  "prepare 2", "add 2", "prepare 3",
                                             "add 3",  "start"};
// Reset comes first because it makes the driver hand back its buffers, and a buffer must be back
// before it is unprepared.
const std::vector<std::string> CLOSE_CALLS = {
    "reset", "stop", "unprepare 0", "unprepare 1", "unprepare 2", "unprepare 3", "close"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(WinMmKeyboardPortsTest, ListsReadableDevicesWithProductNameAndInterfacePath) {
  const std::wstring long_name = L"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 units, no NUL after
  // Three of the seven devices are left out of the list: one refuses its capabilities, one has no
  // path, and one claims a path of 1 << 30 bytes, far beyond its real length.
  winmm.devices = {
      {L"Launchkey 49", L"\\\\?\\usb#vid_1235&pid_0134#6&mi_00"},
      {L"No caps", L"\\\\?\\x", true},
      {long_name + L"6789", L"\\\\?\\long"},
      {L"No path", std::nullopt},
      {std::wstring(L"Bad\xD800 half\0hidden", 16), L"\\\\?\\bad"},
      {L"Huge path", L"\\\\?\\huge", false, 1u << 30},
      {L"Ud\u00e9 Keys", L"\\\\?\\ud\u00e9"},
  };
  // The long name is cut to its first 32 units. The lone surrogate 0xD800 becomes the replacement
  // character EF BF BD, and the text after the NUL is dropped.
  EXPECT_THAT(inputs.list(),
              ElementsAre(PortEntry{"Launchkey 49", "\\\\?\\usb#vid_1235&pid_0134#6&mi_00"},
                          PortEntry{"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "\\\\?\\long"},
                          PortEntry{"Bad\xEF\xBF\xBD half", "\\\\?\\bad"},
                          PortEntry{"Ud\xC3\xA9 Keys", "\\\\?\\ud\xC3\xA9"}));
}

TEST_F(WinMmKeyboardPortsTest, OpensTheDeviceWithTheSameNameAndIdAndDeliversItsMessages) {
  winmm.devices = {{L"Keys", L"\\\\?\\first"}, {L"Keys", L"\\\\?\\second"}};
  auto opened = inputs.open({"Keys", "\\\\?\\second"}, delivered.delivery());
  ASSERT_TRUE(opened.ok()) << opened.failure().description;
  ASSERT_NE(opened.value(), nullptr);
  // Both devices have the same name, so the path decides, and the second device has index 1.
  EXPECT_EQ(winmm.recorded()[0], "open 1");

  winmm.short_message(0x643C90);
  EXPECT_THAT(delivered.all(), ElementsAre(Bytes{0x90, 0x3C, 0x64}));
}

TEST_F(WinMmKeyboardPortsTest, DeviceNoLongerListedIsNotOpened) {
  winmm.devices = {{L"Keys", L"\\\\?\\first"}};
  // One entry has the right name with a wrong path and the other the reverse; a match in one half
  // is not enough.
  for (const PortEntry& gone :
       {PortEntry{"Keys", "\\\\?\\elsewhere"}, PortEntry{"Other", "\\\\?\\first"}}) {
    const auto opened = inputs.open(gone, delivered.delivery());
    ASSERT_FALSE(opened.ok()) << gone.name;
    EXPECT_THAT(opened.failure().description, HasSubstr("is no longer listed")) << gone.name;
  }
  // Listing leaves no trace in the record, so an empty one shows that no open was tried.
  EXPECT_THAT(winmm.recorded(), IsEmpty());
}

struct RefusalCase {
  std::string refused;
  std::vector<std::string> calls;
  std::string failed_call;  // as the failure names it
};

// gtest finds this function by the argument's type and prints the refused step instead of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << "refused " << c.refused; }

class WinMmRefusals : public WinMmKeyboardPortsTest,
                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WinMmRefusals, GiveNothingAndLeaveTheDeviceClosed) {
  winmm.devices = {{L"Keys", L"\\\\?\\k"}};
  winmm.refuse = GetParam().refused;
  const auto opened = inputs.open({"Keys", "\\\\?\\k"}, delivered.delivery());
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened.failure().description, HasSubstr(GetParam().failed_call + " refused"));
  EXPECT_EQ(winmm.recorded(), GetParam().calls);
}

// The cleanup goes just as far as the open got. A refused open has nothing to undo. When "add 2"
// is refused, buffer 2 is already prepared and must be unprepared with 0 and 1, while buffer 3 was
// not reached. A refused start needs the full close.
INSTANTIATE_TEST_SUITE_P(
    Steps, WinMmRefusals,
    ::testing::Values(
        RefusalCase{"open 0", {"open 0"}, "midiInOpen"},
        RefusalCase{
            "prepare 0", {"open 0", "prepare 0", "reset", "stop", "close"}, "midiInPrepareHeader"},
        RefusalCase{"add 2",
                    {"open 0", "prepare 0", "add 0", "prepare 1", "add 1", "prepare 2", "add 2",
                     "reset", "stop", "unprepare 0", "unprepare 1", "unprepare 2", "close"},
                    "midiInAddBuffer"},
        RefusalCase{"start", concat(OPEN_CALLS, CLOSE_CALLS), "midiInStart"}));

// The fixture of the open device.
class WinMmOpenInput : public WinMmKeyboardPortsTest {
 protected:
  void SetUp() override {
    winmm.devices = {{L"Keys", L"\\\\?\\k"}};
    auto opened = inputs.open({"Keys", "\\\\?\\k"}, delivered.delivery());
    ASSERT_TRUE(opened.ok()) << opened.failure().description;
    connection = std::move(opened).value();
    ASSERT_NE(connection, nullptr);
    // Later tests skip or prepend OPEN_CALLS when they compare the record, so anything else
    // recorded here would spoil their results.
    ASSERT_EQ(winmm.recorded(), OPEN_CALLS);
  }
  // As a member of the derived fixture it is destroyed before delivered and winmm, and before
  // g_winmm is cleared, so a connection that is still open can close itself against the fake.
  std::unique_ptr<KeyboardConnection> connection;
};

TEST_F(WinMmOpenInput, ShortMessagesCarryAsManyBytesAsTheirStatusSays) {
  // The status alone sets the length. 0xC5 takes one data byte, so the 0x12 in 0x1234C5 is
  // dropped, while 0xB0 takes two, so 0x07B0 ends in a zero that the packed value does not show.
  const std::vector<std::pair<std::uint32_t, Bytes>> cases = {
      {0x7F3C80, {0x80, 0x3C, 0x7F}},    // note-off
      {0x00407FE0, {0xE0, 0x7F, 0x40}},  // pitch bend
      {0x07B0, {0xB0, 0x07, 0x00}},      // control change
      {0x1234C5, {0xC5, 0x34}},          // program change: the third byte is not its own
      {0x55D0, {0xD0, 0x55}},            // channel pressure
      {0x0201F2, {0xF2, 0x01, 0x02}},    // song position
      {0x03F3, {0xF3, 0x03}},            // song select
      {0x0101F8, {0xF8}},                // clock: passed on, translation drops it
      {0xFE, {0xFE}},                    // active sensing
      {0x111190F0, {0xF0}},
      {0x7F3C10, {}},  // no status byte: nothing
  };
  for (const auto& [packed, bytes] : cases) {
    delivered.messages.clear();
    winmm.short_message(packed);
    if (bytes.empty()) {
      EXPECT_THAT(delivered.all(), IsEmpty()) << std::hex << packed;
    } else {
      EXPECT_THAT(delivered.all(), ElementsAre(bytes)) << std::hex << packed;
    }
  }
}

TEST_F(WinMmOpenInput, SystemExclusiveBuffersAreDeliveredAndGivenBack) {
  const Bytes sysex = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
  // This message fills a buffer completely and has no closing F7, and it is still passed on as it
  // is.
  Bytes full(1024, 0x11);
  full[0] = 0xF0;
  winmm.long_message(MIM_LONGDATA, sysex);
  winmm.long_message(MIM_LONGDATA, full);
  winmm.long_message(MIM_LONGERROR, {0xF0, 0x01});  // broken: given back, not delivered
  EXPECT_THAT(delivered.all(), ElementsAre(sysex, full));
  const auto calls = winmm.recorded();
  // Buffers are used oldest first, so the three messages return 0, 1 and 2 in that order. The
  // broken one must be queued again too, or each error would cost the driver a buffer.
  EXPECT_EQ(std::vector(calls.begin() + OPEN_CALLS.size(), calls.end()),
            (std::vector<std::string>{"add 0", "add 1", "add 2"}));
  EXPECT_EQ(winmm.queued.size(), 4u);
}

TEST_F(WinMmOpenInput, CloseStopsTheDeviceTakesTheBuffersBackAndEndsDelivery) {
  connection->close();
  // The four empty buffers came back during reset and were not queued again.
  EXPECT_EQ(winmm.recorded(), concat(OPEN_CALLS, CLOSE_CALLS));
  EXPECT_THAT(delivered.all(), IsEmpty());

  winmm.short_message(0x643C90);  // late: nothing arrives
  EXPECT_THAT(delivered.all(), IsEmpty());
  // Neither a second close nor the destructor may reach the device again, so the record stays the
  // same.
  connection->close();
  connection.reset();
  EXPECT_EQ(winmm.recorded(), concat(OPEN_CALLS, CLOSE_CALLS));
}

TEST_F(WinMmOpenInput, CloseWaitsForADeliveryInProgress) {
  std::atomic<bool> inside{false};
  std::atomic<bool> let_go{false};
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(order_mutex);
    order.push_back(what);
  };
  // Holds the delivery open on the driver's thread until the test lets go, which gives close
  // something to wait for.
  delivered.during = [&] {
    inside = true;
    while (!let_go) std::this_thread::yield();
    note("delivery ended");
  };
  std::thread driver([&] { winmm.short_message(0x643C90); });
  while (!inside) std::this_thread::yield();
  std::thread closer([&] {
    connection->close();
    note("close returned");
  });
  // Let close get as far as the device's close before the delivery ends.
  while (winmm.recorded().back() != "close") std::this_thread::yield();
  // Gives a close that does not wait the time to return and write its note first; without the
  // pause such a mistake could go unseen.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  let_go = true;
  driver.join();
  closer.join();
  EXPECT_THAT(order, ElementsAre("delivery ended", "close returned"));
}

// The driver tells of an unplugged device by closing it under us: the
// connection is lost, and the scanner opens the device again once listed.
// WinMM also calls back with MIM_CLOSE during our own close: no loss.
TEST_F(WinMmOpenInput, OnlyTheDriversCloseLosesTheConnection) {
  // Messages that must leave the connection alone. The invalid one and the open notice reach the
  // same callback as a real close, so the backend has to tell them apart by the message number.
  const struct {
    const char* what;
    UINT message;
    DWORD_PTR param1;
  } kept[] = {
      {"a key", MIM_DATA, 0x643C90},
      {"an invalid message (MIM_ERROR)", MIM_ERROR, 0x0000F4},
      {"a late open notice", MIM_OPEN, 0},
  };
  for (const auto& c : kept) {
    winmm.call_back(c.message, c.param1);
    EXPECT_FALSE(connection->lost()) << c.what;
  }
  EXPECT_EQ(delivered.looks.load(), 0);
  winmm.call_back(MIM_CLOSE, 0);
  EXPECT_TRUE(connection->lost());
  // The keyboard worker is asked to look now, not at its next scan.
  EXPECT_EQ(delivered.looks.load(), 1);
  winmm.short_message(0x643C90);  // nothing more comes from a closed device; lost stays
  EXPECT_TRUE(connection->lost());
  // A lost connection still has to be closed by its owner, and the calls are the same as for a
  // healthy one.
  connection->close();
  EXPECT_EQ(winmm.recorded(), concat(OPEN_CALLS, CLOSE_CALLS));

  auto opened_again = inputs.open({"Keys", "\\\\?\\k"}, delivered.delivery());
  ASSERT_TRUE(opened_again.ok()) << opened_again.failure().description;
  const std::unique_ptr<KeyboardConnection>& again = opened_again.value();
  ASSERT_NE(again, nullptr);
  again->close();
  EXPECT_FALSE(again->lost());
  // The count is still the one from the driver's close: closing the lost connection and closing
  // the new one both sent MIM_CLOSE, and neither asked for another look.
  EXPECT_EQ(delivered.looks.load(), 1);
}

}  // namespace
}  // namespace kvd
