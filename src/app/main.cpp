// Until the program has its workers and its window, it plays a short scene
// through the engine and prints what the DAW and the window would receive.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bridge.hpp"
#include "engine/phone_control.hpp"
#include "engine/publication.hpp"
#include "engine/translation.hpp"

namespace {

class PrintingEmitter final : public kvd::EventEmitter {
 public:
  bool emit(std::string_view event, std::string_view payload) override {
    std::printf("  window  %-6.*s %.*s\n", static_cast<int>(event.size()), event.data(),
                static_cast<int>(payload.size()), payload.data());
    return true;
  }
};

class PrintingPort final : public kvd::PortHandle {
 public:
  void send_data(const std::uint8_t* bytes, std::uint32_t length) noexcept override {
    std::printf("  DAW    ");
    for (std::uint32_t i = 0; i < length; ++i) std::printf(" %02X", bytes[i]);
    std::printf("\n");
  }
};

void step(const char* what) { std::printf("%s\n", what); }

void keyboard(kvd::Bridge& bridge, std::initializer_list<std::uint8_t> bytes) {
  const std::vector<std::uint8_t> message(bytes);
  kvd::handle_keyboard_message(bridge, message);
}

void phone(kvd::Bridge& bridge, std::initializer_list<std::uint8_t> bytes) {
  const std::vector<std::uint8_t> message(bytes);
  kvd::handle_phone_message(bridge, message);
}

}  // namespace

int main() {
  auto bridge = kvd::Bridge::create(std::make_shared<PrintingEmitter>());
  bridge->output.with([](std::shared_ptr<kvd::VirtualPort>& slot) {
    slot = std::make_shared<kvd::VirtualPort>("Korvanda", std::make_unique<PrintingPort>());
  });

  step("phone: maqam rast (quarter-flat E and B)");
  phone(*bridge, {0xB0, 20, 8});
  phone(*bridge, {0xB0, 20, 22});
  step("phone: transpose +2");
  phone(*bridge, {0xB0, 101, 0});
  phone(*bridge, {0xB0, 100, 2});
  phone(*bridge, {0xB0, 6, 66});
  step("keyboard: E4 down (quarter-flat), C4 down, E4 up, C4 up");
  keyboard(*bridge, {0x90, 64, 100});
  keyboard(*bridge, {0x90, 60, 90});
  keyboard(*bridge, {0x80, 64, 0});
  keyboard(*bridge, {0x80, 60, 0});
  step("keyboard: sustain pedal on channel 4");
  keyboard(*bridge, {0xB3, 64, 127});
  return 0;
}
