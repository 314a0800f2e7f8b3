#include "midi/linux/alsa_output_port.hpp"

#include <memory>

#include "midi/linux/alsa_inputs.hpp"
#include "midi/linux/midi_system.hpp"

namespace kvd {
namespace {

// An ALSA sequencer port through RtMidi. Short messages reuse RtMidi's encoder
// buffer, so sending allocates nothing.
class AlsaOutputHandle final : public VirtualPortHandle {
 public:
  explicit AlsaOutputHandle(std::unique_ptr<RtMidiOut> out) : out_(std::move(out)) {}
  void send_data(const std::uint8_t* bytes, std::uint32_t length) noexcept override {
    try {
      out_->sendMessage(bytes, length);
    } catch (...) {
      // A refused message is lost; the next one goes out as usual.
    }
  }

 private:
  std::unique_ptr<RtMidiOut> out_;
};

}  // namespace

PortAttempt open_alsa_output(const std::string& name) {
  // The sequencer takes a second client of the same name without a word, and
  // a DAW would then list two ports "Korvanda" and play into either.
  if (alsa_client_exists(name)) {
    return Failure{"an ALSA client named '" + name + "' exists already (is another copy running?)"};
  }
  try {
    std::string error;  // outlives out
    auto out = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, name);
    out->setErrorCallback(&record_rtmidi_error, &error);
    out->openVirtualPort(name);
    // From here on errors are dropped: the port is up and nothing is waiting to hear.
    out->setErrorCallback(&record_rtmidi_error, nullptr);
    if (!error.empty()) return Failure{"ALSA sequencer refused the port: " + error};
    return std::unique_ptr<VirtualPortHandle>(std::make_unique<AlsaOutputHandle>(std::move(out)));
  } catch (const RtMidiError& e) {
    return Failure{"ALSA sequencer refused the port: " + e.getMessage()};
  }
}

}  // namespace kvd
