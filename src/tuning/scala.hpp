#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tuning/cents_row.hpp"

namespace kvd {

// The longest .scl or .kbm text read; real ones are a few hundred bytes.
inline constexpr std::size_t SCALA_TEXT_LIMIT = 64 * 1024;

// Reads a 12-note octave scale (.scl text) and, optionally, its keyboard
// mapping (.kbm text). Without a mapping, Scala's own default holds: degree 0
// on note 60, note 69 at 440 Hz, one key per degree. A mapping must map 12
// keys linearly (size 0, or degrees 0..11 in order with degree 12 as the
// octave). Gives each pitch class's distance from 12-TET, or why the text was
// refused: which file, which line, what was expected there.
Result<CentsRow> read_scala(std::string_view scl, std::optional<std::string_view> kbm);

// The .scl and .kbm texts that play `cents` (an offset per pitch class):
// degree 0 on note 60, note 69 at the frequency its offset gives.
struct ScalaTexts {
  std::string scl;
  std::string kbm;
};
ScalaTexts write_scala(std::string_view name, const CentsRow& cents);

}  // namespace kvd
