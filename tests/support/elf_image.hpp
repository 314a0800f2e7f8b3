#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvd::testing {

// ELF file types and machines the update tests name.
inline constexpr std::uint16_t ELF_EXEC = 2;
inline constexpr std::uint16_t ELF_DYN = 3;
inline constexpr std::uint16_t ELF_REL = 1;
inline constexpr std::uint16_t ELF_X86_64 = 62;
inline constexpr std::uint16_t ELF_AARCH64 = 183;
inline constexpr std::uint16_t ELF_ARM = 40;

// The machine these tests run on, as an ELF header names it.
inline constexpr std::uint16_t elf_this_machine() {
#if defined(__aarch64__)
  return ELF_AARCH64;
#else
  return ELF_X86_64;
#endif
}

// A 64-byte ELF header (64-bit, little-endian unless changed) followed by
// body: enough for a check that reads the header, not a program that runs.
inline std::string elf_image(std::uint16_t type, std::string_view body,
                             std::uint16_t machine = elf_this_machine(),
                             unsigned char elf_class = 2, unsigned char data = 1) {
  std::string bytes(64, '\0');
  bytes.replace(0, 4,
                "\x7f"
                "ELF");
  bytes[4] = static_cast<char>(elf_class);
  bytes[5] = static_cast<char>(data);
  bytes[6] = 1;  // version
  bytes[16] = static_cast<char>(type & 0xff);
  bytes[17] = static_cast<char>(type >> 8);
  bytes[18] = static_cast<char>(machine & 0xff);
  bytes[19] = static_cast<char>(machine >> 8);
  bytes[20] = 1;  // version
  return bytes + std::string(body);
}

}  // namespace kvd::testing
