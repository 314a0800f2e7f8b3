/*
 * Checks check_image against a table of small made-up ELF files, each wrong in at most one way. An
 * empty failure text means the image must be accepted; otherwise the description must match
 * exactly. The position-independent type counts both as a program and as a library, so the same
 * bytes pass for either kind.
 */
#include "update/executable_image.hpp"

#include <gtest/gtest.h>

#include <string>

#include "elf_image.hpp"

namespace kvd {
namespace {

using namespace testing;

// Only a file that runs here may replace the program, and only a library the
// program can load may replace its window module.
TEST(ExecutableImage, TakesOnlyAnElfFileForThisMachineOfTheRightType) {
  const std::uint16_t here = elf_this_machine();
  // Picks whichever of the two machines this is not, so that the wrong-processor case holds on
  // both.
  const std::uint16_t elsewhere = here == ELF_X86_64 ? ELF_AARCH64 : ELF_X86_64;
  // The cut-short case keeps 63 bytes because a 64-bit ELF header has 64: one byte less must
  // already be refused.
  const struct {
    const char* what;
    std::string bytes;
    ImageKind kind;
    std::string failure;  // empty: taken
  } cases[] = {
      {"a program", elf_image(ELF_EXEC, "code"), ImageKind::Program, ""},
      {"a position-independent program", elf_image(ELF_DYN, "code"), ImageKind::Program, ""},
      {"a library", elf_image(ELF_DYN, "code"), ImageKind::SharedLibrary, ""},
      {"a header and nothing else", elf_image(ELF_EXEC, ""), ImageKind::Program, ""},
      {"a signed text file", "#!/bin/sh\necho hello\n" + std::string(64, ' '), ImageKind::Program,
       "not an ELF file"},
      {"empty", "", ImageKind::Program, "not an ELF file"},
      {"a header cut short", elf_image(ELF_EXEC, "").substr(0, 63), ImageKind::Program,
       "not an ELF file"},
      {"32-bit", elf_image(ELF_EXEC, "", here, 1), ImageKind::Program, "not a 64-bit ELF file"},
      {"big-endian", elf_image(ELF_EXEC, "", here, 2, 2), ImageKind::Program,
       "not a little-endian ELF file"},
      {"another processor", elf_image(ELF_EXEC, "", elsewhere), ImageKind::Program,
       "built for machine " + std::to_string(elsewhere) + ", not " + std::to_string(here)},
      {"an object file", elf_image(ELF_REL, ""), ImageKind::Program,
       "not an executable (ELF type 1)"},
      {"a program as the window module", elf_image(ELF_EXEC, ""), ImageKind::SharedLibrary,
       "not a shared library (ELF type 2)"},
  };
  for (const auto& c : cases) {
    const Result<void> checked = check_image(c.bytes, c.kind, here);
    if (c.failure.empty()) {
      EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.failure().description;
    } else {
      // Has to stop the test here, as the next line reads a failure that an accepted image would
      // not have.
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.failure().description, c.failure) << c.what;
    }
  }
}

}  // namespace
}  // namespace kvd
