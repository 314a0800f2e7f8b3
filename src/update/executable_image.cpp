/*
 * Judges from the ELF header alone whether a file is built for a given processor and is of the
 * wanted kind. The checks run from the general to the particular, and the first that fails gives
 * the message. Their order matters: the length and byte order must be settled before the two-byte
 * fields are read.
 */
#include "update/executable_image.hpp"

#include <string>

namespace kvd {
namespace {

// The ELF header's fields that decide whether a file runs here: their offsets
// in a 64-bit header and the values this machine runs (little-endian only).
constexpr std::size_t HEADER_SIZE = 64;  // a 64-bit ELF header
constexpr std::size_t CLASS_AT = 4;
constexpr std::size_t DATA_AT = 5;
constexpr std::size_t TYPE_AT = 16;
constexpr std::size_t MACHINE_AT = 18;
constexpr unsigned char CLASS_64 = 2;
constexpr unsigned char DATA_LITTLE_ENDIAN = 1;
constexpr std::uint16_t TYPE_EXECUTABLE = 2;
constexpr std::uint16_t TYPE_SHARED = 3;

// Low byte first: 0x3E 0x00 gives 62. The casts keep a byte from 0x80 up from being sign-extended
// into the high half. The caller makes sure that at + 1 lies inside bytes.
std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

}  // namespace

std::uint16_t this_machine() {
#if defined(__x86_64__) || defined(_M_X64)
  return 62;
#elif defined(__aarch64__)
  return 183;
#elif defined(__riscv) && __riscv_xlen == 64
  return 243;
#elif defined(__powerpc64__)
  return 21;
#else
#error "the ELF machine number of this processor is not known"
#endif
}

Result<void> check_image(std::string_view bytes, ImageKind kind, std::uint16_t machine) {
  if (bytes.size() < HEADER_SIZE || !bytes.starts_with("\x7f"
                                                       "ELF")) {
    return Failure{"not an ELF file"};
  }
  if (static_cast<unsigned char>(bytes[CLASS_AT]) != CLASS_64)
    return Failure{"not a 64-bit ELF file"};
  if (static_cast<unsigned char>(bytes[DATA_AT]) != DATA_LITTLE_ENDIAN) {
    return Failure{"not a little-endian ELF file"};
  }
  if (const std::uint16_t built_for = u16_at(bytes, MACHINE_AT); built_for != machine) {
    return Failure{"built for machine " + std::to_string(built_for) + ", not " +
                   std::to_string(machine)};
  }
  const std::uint16_t type = u16_at(bytes, TYPE_AT);
  // Position-independent programs and shared libraries both have type 3, so a Program check lets a
  // shared library through as well.
  const bool fits = kind == ImageKind::Program ? type == TYPE_EXECUTABLE || type == TYPE_SHARED
                                               : type == TYPE_SHARED;
  if (!fits) {
    return Failure{
        std::string(kind == ImageKind::Program ? "not an executable" : "not a shared library") +
        " (ELF type " + std::to_string(type) + ")"};
  }
  return {};
}

}  // namespace kvd
