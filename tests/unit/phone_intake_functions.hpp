#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/phone_intake.hpp"

namespace kvd::testing {

// A phone intake made of functions, for tests that watch what discovery or a
// session hands to the engine. Each one does nothing until a test sets it.
class PhoneIntakeFunctions final : public PhoneIntake {
 public:
  std::function<void(std::string line)> log = [](std::string) {};
  std::function<void(std::span<const std::uint8_t> message)> midi =
      [](std::span<const std::uint8_t>) {};
  std::function<void(const std::string& name, bool connected)> connection = [](const std::string&,
                                                                               bool) {};

  void handle_phone_message(std::span<const std::uint8_t> message) override { midi(message); }
  void iphone_session(const std::string& name, bool connected) override {
    connection(name, connected);
  }
  bool toggle_flat(int) override { return false; }
  void android_seen() override {}
  void log_line(std::string_view text) override { log(std::string(text)); }
};

}  // namespace kvd::testing
