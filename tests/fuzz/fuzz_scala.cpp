// libFuzzer target: a .scl text, and after a NUL byte a .kbm text, through
// read_scala. Each text is copied into a buffer of exactly its size, so
// AddressSanitizer catches any read past its end. What is read must lie within
// a semitone of 12-TET and read back the same once written.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuning/scala.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string scl(input.substr(0, split));
  std::optional<std::string> kbm;
  if (split != std::string_view::npos) kbm.emplace(input.substr(split + 1));
  const auto row = kvd::read_scala(scl, kbm);
  if (!row.ok()) {
    if (row.failure().description.empty()) __builtin_trap();
    return 0;
  }
  for (const double cents : row.value()) {
    if (!std::isfinite(cents) || std::abs(cents) > kvd::CENTS_LIMIT) __builtin_trap();
  }
  const kvd::ScalaTexts texts = kvd::write_scala("fuzz", row.value());
  const auto again = kvd::read_scala(texts.scl, texts.kbm);
  if (!again.ok()) __builtin_trap();
  for (std::size_t pc = 0; pc < 12; ++pc) {
    if (std::abs(again.value()[pc] - row.value()[pc]) > 1e-9) __builtin_trap();
  }
  return 0;
}
