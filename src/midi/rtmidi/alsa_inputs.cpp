#include "midi/rtmidi/alsa_inputs.hpp"

#include <mutex>
#include <optional>

#include "midi/rtmidi/midi_system.hpp"

namespace kvd::linux_midi {
namespace {

constexpr const char* CLIENT_NAME = "Korvanda in";

// Every input RtMidi lists, in its order; nullopt when it fails.
std::optional<std::vector<PortEntry>> list_on(RtMidiIn& in, const std::string& error) {
  std::vector<PortEntry> entries;
  const unsigned count = in.getPortCount();
  for (unsigned i = 0; i < count; ++i) {
    std::string name = in.getPortName(i);
    if (!error.empty()) return std::nullopt;
    entries.push_back(alsa_port_entry(name));
  }
  return entries;
}

// One open input. RtMidi calls deliver on its own input thread until the
// port is closed.
class RtMidiKeyboardConnection final : public KeyboardConnection {
 public:
  RtMidiKeyboardConnection(std::unique_ptr<RtMidiIn> in, std::unique_ptr<std::string> error,
                           std::unique_ptr<KeyboardDelivery> deliver)
      : error_(std::move(error)), deliver_(std::move(deliver)), in_(std::move(in)) {}
  ~RtMidiKeyboardConnection() override { close(); }

  void close() noexcept override {
    std::lock_guard lock(device_lock_);
    if (!in_) return;
    try {
      in_->cancelCallback();
      in_->closePort();
    } catch (...) {
      // Closing a port whose server is gone: it is gone either way.
    }
    in_.reset();
  }

  static void on_message(double, std::vector<unsigned char>* message, void* deliver) {
    if (message == nullptr || message->empty()) return;
    (*static_cast<KeyboardDelivery*>(deliver))(
        std::span<const std::uint8_t>(message->data(), message->size()));
  }

 private:
  std::recursive_mutex device_lock_;
  std::unique_ptr<std::string> error_;  // RtMidi's error callback writes here
  std::unique_ptr<KeyboardDelivery> deliver_;
  std::unique_ptr<RtMidiIn> in_;  // declared last: closed before the rest goes
};

}  // namespace

PortEntry alsa_port_entry(const std::string& rtmidi_name) {
  const auto space = rtmidi_name.rfind(' ');
  if (space == std::string::npos) return {rtmidi_name, rtmidi_name};
  return {rtmidi_name.substr(0, space), rtmidi_name.substr(space + 1)};
}

std::vector<PortEntry> list_alsa_inputs() {
  try {
    std::string error;  // outlives in, whose destructor may still report
    RtMidiIn in(RtMidi::LINUX_ALSA, CLIENT_NAME);
    in.setErrorCallback(&record_rtmidi_error, &error);
    return list_on(in, error).value_or(std::vector<PortEntry>{});
  } catch (const RtMidiError&) {
    return {};
  }
}

std::unique_ptr<KeyboardConnection> open_alsa_input(const PortEntry& entry,
                                                    KeyboardDelivery deliver) {
  try {
    // Both outlive in on every path: its destructor may still report or deliver.
    auto error = std::make_unique<std::string>();
    auto delivery = std::make_unique<KeyboardDelivery>(std::move(deliver));
    auto in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, CLIENT_NAME);
    in->setErrorCallback(&record_rtmidi_error, error.get());
    const auto entries = list_on(*in, *error);
    if (!entries) return nullptr;
    std::optional<unsigned> index;
    for (unsigned i = 0; i < entries->size(); ++i) {
      if ((*entries)[i] == entry) {
        index = i;
        break;
      }
    }
    if (!index) return nullptr;

    // Everything is delivered: time code and clock are dropped in one place
    // for every backend, the keyboard delivery.
    in->ignoreTypes(false, false, false);
    in->setCallback(&RtMidiKeyboardConnection::on_message, delivery.get());
    in->openPort(*index, "keyboard");
    if (!error->empty() || !in->isPortOpen()) return nullptr;
    return std::make_unique<RtMidiKeyboardConnection>(std::move(in), std::move(error),
                                                      std::move(delivery));
  } catch (const RtMidiError&) {
    return nullptr;
  }
}

}  // namespace kvd::linux_midi
