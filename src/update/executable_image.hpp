#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace kvd {

// What a Linux package must be before it is installed over the program: a
// 64-bit little-endian ELF file for this computer's processor. A signature
// says who made the package, not that it runs here.
enum class ImageKind {
  Program,        // an executable (ET_EXEC, or ET_DYN as a position-independent program is)
  SharedLibrary,  // a module to load (ET_DYN)
};

// The ELF machine number this build runs on (62 on x86-64, 183 on AArch64).
std::uint16_t this_machine();

// Reads the ELF header of bytes: the magic number, class 64, little-endian
// data, the machine and the file type. The failure says what is wrong
// ("not an ELF file", "built for machine 40, not 62", ...).
Result<void> check_image(std::string_view bytes, ImageKind kind,
                         std::uint16_t machine = this_machine());

}  // namespace kvd
