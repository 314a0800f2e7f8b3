#include "midi/windows/winmm_keyboard_ports.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/wide_text.hpp"
#include "engine/midi_message.hpp"

namespace kvd {
namespace {

// More devices than any machine has: a driver that reports a wild count is
// not asked a billion times.
constexpr UINT MAX_DEVICES = 256;
// A device interface path is a few hundred bytes; a larger size is not trusted.
constexpr ULONG MAX_INTERFACE_BYTES = 64 * 1024;

HMIDIIN device_as_handle(UINT device) {
  // The driver queries take the device number in place of an open handle.
  return reinterpret_cast<HMIDIIN>(static_cast<UINT_PTR>(device));
}

std::optional<std::wstring> interface_path(const WinMmApi& api, UINT device) {
  ULONG size = 0;
  if (api.message(device_as_handle(device), QUERY_DEVICE_INTERFACE_SIZE,
                  reinterpret_cast<DWORD_PTR>(&size), 0) != MMSYSERR_NOERROR) {
    return std::nullopt;
  }
  if (size == 0 || size > MAX_INTERFACE_BYTES) return std::nullopt;
  // One unit more than asked for, always zero: the path ends in a NUL even
  // when the driver writes none.
  std::wstring buffer((size + 1) / 2 + 1, L'\0');
  if (api.message(device_as_handle(device), QUERY_DEVICE_INTERFACE,
                  reinterpret_cast<DWORD_PTR>(buffer.data()), size) != MMSYSERR_NOERROR) {
    return std::nullopt;
  }
  buffer.resize(buffer.find(L'\0'));
  return buffer;
}

std::optional<PortEntry> read_entry(const WinMmApi& api, UINT device) {
  MIDIINCAPSW caps{};
  if (api.get_dev_caps(device, &caps, sizeof caps) != MMSYSERR_NOERROR) return std::nullopt;
  const auto path = interface_path(api, device);
  if (!path) return std::nullopt;
  const std::wstring_view product(caps.szPname, std::size(caps.szPname));
  return PortEntry{to_utf8(product.substr(0, product.find(L'\0'))), to_utf8(*path)};
}

// Every readable device with its number, in device-number order.
std::vector<std::pair<UINT, PortEntry>> list_devices(const WinMmApi& api) {
  std::vector<std::pair<UINT, PortEntry>> devices;
  const UINT count = std::min(api.get_num_devs(), MAX_DEVICES);
  for (UINT device = 0; device < count; ++device) {
    if (auto entry = read_entry(api, device)) devices.emplace_back(device, std::move(*entry));
  }
  return devices;
}

// The connection whose callback this thread is running, if any: its close
// must not wait for itself.
thread_local const void* t_delivering = nullptr;

// One open input device. WinMM calls on_input on a thread of its own with
// the connection as instance, from midiInStart until midiInClose.
class WinMmKeyboardConnection final : public KeyboardConnection {
 public:
  WinMmKeyboardConnection(WinMmApi api, KeyboardDelivery deliver)
      : api_(api), deliver_(std::move(deliver)) {
    message_.reserve(SYSEX_BUFFER_SIZE);
  }
  WinMmKeyboardConnection(const WinMmKeyboardConnection&) = delete;
  WinMmKeyboardConnection& operator=(const WinMmKeyboardConnection&) = delete;
  ~WinMmKeyboardConnection() override { close(); }

  // The driver closed the device under us (unplugged): nothing arrives any
  // more, even once a device of the same name and path is back.
  bool lost() const noexcept override { return closed_by_driver_.load(); }

  // Opens the device and lends it the buffers; when any step is refused,
  // says which, with nothing left open.
  Result<void> start(UINT device) {
    std::lock_guard lock(device_lock_);
    HMIDIIN handle = nullptr;
    if (const MMRESULT opened = api_.open(&handle, device, reinterpret_cast<DWORD_PTR>(&on_input),
                                          reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
        opened != MMSYSERR_NOERROR) {
      return refused("midiInOpen", opened);
    }
    handle_ = handle;
    for (std::size_t i = 0; i < SYSEX_BUFFERS; ++i) {
      MIDIHDR& header = headers_[i];
      header.lpData = reinterpret_cast<LPSTR>(buffers_[i].data());
      header.dwBufferLength = SYSEX_BUFFER_SIZE;
      header.dwUser = i;
      if (const MMRESULT prepared = api_.prepare_header(handle_, &header, sizeof header);
          prepared != MMSYSERR_NOERROR) {
        return fail("midiInPrepareHeader", prepared);
      }
      prepared_ = i + 1;
      if (const MMRESULT added = api_.add_buffer(handle_, &header, sizeof header);
          added != MMSYSERR_NOERROR) {
        return fail("midiInAddBuffer", added);
      }
    }
    if (const MMRESULT started = api_.start(handle_); started != MMSYSERR_NOERROR) {
      return fail("midiInStart", started);
    }
    return {};
  }

  void close() noexcept override {
    std::lock_guard lock(device_lock_);
    if (handle_ == nullptr) return;
    stopped_.store(true);
    release_device();
    // A callback that looked before stopped_ was set may still be delivering
    // on WinMM's thread; once close returns nothing more is delivered.
    if (t_delivering != this) {
      while (in_callback_.load() != 0) std::this_thread::yield();
    }
  }

  static void CALLBACK on_input(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                DWORD_PTR) {
    auto* self = reinterpret_cast<WinMmKeyboardConnection*>(instance);
    if (self == nullptr) return;
    self->in_callback_.fetch_add(1);
    if (!self->stopped_.load()) {
      const void* outer = t_delivering;
      t_delivering = self;
      self->handle_input(message, param1);
      t_delivering = outer;
    }
    self->in_callback_.fetch_sub(1);
  }

 private:
  static Failure refused(const char* call, MMRESULT result) {
    return Failure{std::string(call) + " refused (MMRESULT " + std::to_string(result) + ")"};
  }

  // Lets go of the device after a refused step.
  Failure fail(const char* call, MMRESULT result) {
    stopped_.store(true);
    release_device();
    return refused(call, result);
  }

  // Under the device lock: stops the device, takes the buffers back and
  // closes it. Refusals change nothing: the device is let go either way.
  void release_device() noexcept {
    api_.reset(handle_);
    api_.stop(handle_);
    for (std::size_t i = 0; i < prepared_; ++i) {
      (void)api_.unprepare_header(handle_, &headers_[i], sizeof headers_[i]);
    }
    prepared_ = 0;
    api_.close(handle_);
    handle_ = nullptr;
  }

  void handle_input(UINT message, DWORD_PTR param1) noexcept {
    try {
      // Our own close stops delivery first, so a close seen here is the driver's.
      // MIM_ERROR is an invalid message from a device still there: dropped.
      if (message == MIM_CLOSE) {
        closed_by_driver_.store(true);
        // The keyboard worker looks now rather than at its next scan; only a
        // wake-up is asked of this thread, no multimedia call.
        if (deliver_.look_now) deliver_.look_now();
      } else if (message == MIM_DATA) {
        const auto packed = static_cast<std::uint32_t>(param1);
        const std::array<std::uint8_t, 3> bytes = {static_cast<std::uint8_t>(packed),
                                                   static_cast<std::uint8_t>(packed >> 8),
                                                   static_cast<std::uint8_t>(packed >> 16)};
        if (!is_status_byte(bytes[0])) return;
        deliver_(std::span(bytes.data(), 1 + midi_data_length(bytes[0])));
      } else if (message == MIM_LONGDATA || message == MIM_LONGERROR) {
        auto* header = reinterpret_cast<MIDIHDR*>(param1);
        if (header == nullptr) return;
        const bool error = message == MIM_LONGERROR;
        const DWORD recorded = std::min<DWORD>(header->dwBytesRecorded, SYSEX_BUFFER_SIZE);
        // A buffer with nothing in it is one the driver hands back on close.
        if (!error && recorded == 0) return;
        message_.clear();
        if (!error) {
          const auto* data = reinterpret_cast<const std::uint8_t*>(header->lpData);
          message_.assign(data, data + recorded);
        }
        requeue(*header);
        if (!message_.empty()) deliver_(std::span<const std::uint8_t>(message_));
      }
    } catch (...) {
      // WinMM's callback: nothing may escape it. A message that cannot be
      // handled is lost; the next one is not.
    }
  }

  void requeue(MIDIHDR& header) noexcept {
    // Only tried: the lock is held by close, which takes the buffers back
    // itself, and WinMM may wait for this callback while it does.
    std::unique_lock lock(device_lock_, std::try_to_lock);
    if (!lock || stopped_.load() || handle_ == nullptr) return;
    (void)api_.add_buffer(handle_, &header, sizeof header);
  }

  const WinMmApi api_;
  KeyboardDelivery deliver_;
  std::recursive_mutex device_lock_;
  HMIDIIN handle_ = nullptr;  // null when closed
  std::array<MIDIHDR, SYSEX_BUFFERS> headers_{};
  std::array<std::array<std::uint8_t, SYSEX_BUFFER_SIZE>, SYSEX_BUFFERS> buffers_{};
  std::size_t prepared_ = 0;
  std::vector<std::uint8_t> message_;  // the system-exclusive bytes, reused
  std::atomic<bool> stopped_{false};
  std::atomic<bool> closed_by_driver_{false};
  std::atomic<int> in_callback_{0};
};

}  // namespace

const WinMmApi& system_winmm() {
  static const WinMmApi api{
      &midiInGetNumDevs,    &midiInGetDevCapsW,     &midiInMessage, &midiInOpen,
      &midiInPrepareHeader, &midiInAddBuffer,       &midiInStart,   &midiInReset,
      &midiInStop,          &midiInUnprepareHeader, &midiInClose};
  return api;
}

std::vector<PortEntry> WinMmKeyboardPorts::list() {
  std::vector<PortEntry> entries;
  for (auto& [device, entry] : list_devices(api_)) entries.push_back(std::move(entry));
  return entries;
}

KeyboardOpening WinMmKeyboardPorts::open(const PortEntry& entry, KeyboardDelivery deliver) {
  for (const auto& [device, listed] : list_devices(api_)) {
    if (listed != entry) continue;
    auto connection = std::make_unique<WinMmKeyboardConnection>(api_, std::move(deliver));
    if (const Result<void> started = connection->start(device); !started.ok()) {
      return started.failure();
    }
    return std::unique_ptr<KeyboardConnection>(std::move(connection));
  }
  return keyboard_not_listed(entry);
}

}  // namespace kvd
