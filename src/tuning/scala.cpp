/*
 * Turns Scala tuning texts into a row of offsets from 12-TET, one per pitch class, and writes such
 * a row back as texts. Input passes a size and character check, then goes through a line reader
 * that skips comments and counts lines, so a refusal can name the line read last. The scale gives
 * cents above degree 0; the mapping, or its defaults, gives the key of degree 0 and the frequency
 * that fixes the absolute pitch. The parsers take lines strictly in file order and stop at the
 * first failure, and the writer keeps to the same order.
 */
#include "tuning/scala.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "tuning/plain_text.hpp"

namespace kvd {
namespace {

constexpr int NOTES = 12;
constexpr double OCTAVE = 1200.0;

// The result is a view into s, so it lives no longer than the text behind s. A string of blanks
// alone gives an empty view.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// A line's first word: Scala ignores whatever follows the value.
std::string_view first_word(std::string_view line) {
  // Trimmed first, or a leading blank would end the word at length 0: " 12 notes" gives "12".
  const std::string_view t = trimmed(line);
  return t.substr(0, t.find_first_of(" \t"));
}

// What a refusal shows of the text it found: short, and quoted.
std::string shown(std::string_view word) {
  constexpr std::size_t SHOWN = 24;
  if (word.empty()) return "nothing";
  if (word.size() <= SHOWN) return "\"" + std::string(word) + "\"";
  // Cut before a UTF-8 continuation byte, never inside a character.
  std::size_t cut = SHOWN;
  while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + std::string(word.substr(0, cut)) + "...\"";
}

// The whole word must be the number: from_chars stops at the first character it cannot use, so
// "12x" is refused, as is a value too big for long long. It takes no leading '+', so one is
// removed first. Negative numbers pass; the callers check the range.
std::optional<long long> whole_number(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// The fixed format stops at an exponent, so "1e3" is refused. from_chars also reads "inf" and
// "nan", which the isfinite test keeps out of the later arithmetic.
std::optional<double> decimal_number(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  double value = 0;
  const auto [end, error] =
      std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != word.data() + word.size() || word.empty() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A file's lines that are not comments, numbered from 1 as an editor shows them.
class ScalaLines {
 public:
  // Keeps views, not copies: text and file must outlive the reader.
  ScalaLines(std::string_view text, std::string_view file) : rest_(text), file_(file) {}

  // The next line that is not a comment (blank ones too when keep_blank), or
  // nothing at the end of the text.
  std::optional<std::string_view> next(bool keep_blank = false) {
    while (!rest_.empty()) {
      const auto end = rest_.find('\n');
      std::string_view line = rest_.substr(0, end);
      // On a last line without a newline, end + 1 would wrap to 0 and leave rest_ as it was, an
      // endless loop.
      rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
      // Counted before the line is judged, so skipped comments and blank lines move the number on
      // too.
      ++number_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty() && line.front() == '!') continue;
      if (!keep_blank && trimmed(line).empty()) continue;
      return line;
    }
    return std::nullopt;
  }
  int number() const { return number_; }

  // Names the line read last, so it must be called before the next one is asked for.
  Failure refused(std::string_view expected, std::string_view found) const {
    return Failure{std::string(file_) + " line " + std::to_string(number_) + ": expected " +
                   std::string(expected) + ", found " + shown(found)};
  }
  Failure ended(std::string_view expected) const {
    return Failure{std::string(file_) + " ends at line " + std::to_string(number_) + ": expected " +
                   std::string(expected)};
  }

 private:
  std::string_view rest_;
  std::string_view file_;
  int number_ = 0;
};

// The size test comes first, so the character scan has at most 64 KB to go through. The scan's
// optional is tested, not its count, so a count of 0 is no refusal here.
Result<void> check_text(std::string_view text, std::string_view file) {
  if (text.size() > SCALA_TEXT_LIMIT) {
    return Failure{std::string(file) + " is over 64 KB"};
  }
  if (!plain_text_characters(text, Breaks::TabsAndLines))
    return Failure{std::string(file) + " is not text"};
  return {};
}

// A pitch line: cents when it has a '.', else a ratio such as 3/2 or 2.
Result<double> pitch(ScalaLines& lines, std::string_view word) {
  constexpr std::string_view EXPECTED = "a pitch (cents with a '.', or a ratio such as 3/2)";
  if (word.find('.') != std::string_view::npos) {
    const auto cents = decimal_number(word);
    if (!cents) return lines.refused(EXPECTED, word);
    return *cents;
  }
  const auto slash = word.find('/');
  // Without a slash the numerator is the whole word, so 2 is read as 2/1. In 3/2/1 the denominator
  // would be "2/1", which is no whole number, and the word is refused.
  const auto numerator = whole_number(word.substr(0, slash));
  const auto denominator = slash == std::string_view::npos ? std::optional<long long>(1)
                                                           : whole_number(word.substr(slash + 1));
  if (!numerator || !denominator) return lines.refused(EXPECTED, word);
  if (*numerator <= 0 || *denominator <= 0) return lines.refused("a ratio above 0", word);
  // Both become doubles before the division, since integers would make 3/2 equal 1. 3/2 gives 1200
  // * log2(1.5), about 701.955 cents.
  return OCTAVE * std::log2(static_cast<double>(*numerator) / static_cast<double>(*denominator));
}

// Slot 0 of both arrays keeps its zero, since the file writes no pitch for degree 0. The twelfth
// pitch, the octave, is checked but not stored.
struct Scale {
  std::array<double, NOTES> degree{};  // degree 0 at 0 cents
  std::array<int, NOTES> line{};       // where each degree was written
};

Result<Scale> read_scale(std::string_view text) {
  constexpr std::string_view FILE = "scale";
  if (auto checked = check_text(text, FILE); !checked.ok()) return checked.failure();
  ScalaLines lines(text, FILE);
  // The description may be blank; it is a line all the same.
  if (!lines.next(/*keep_blank=*/true)) return lines.ended("a description line");
  const auto count_line = lines.next();
  if (!count_line) return lines.ended("the number of notes");
  const auto count = whole_number(first_word(*count_line));
  if (!count) return lines.refused("the number of notes", first_word(*count_line));
  if (*count != NOTES) return lines.refused("12 notes", first_word(*count_line));
  Scale scale;
  for (int k = 1; k <= NOTES; ++k) {
    const auto line = lines.next();
    if (!line) {
      return lines.ended("12 pitches, found " + std::to_string(k - 1));
    }
    const auto cents = pitch(lines, first_word(*line));
    if (!cents.ok()) return cents.failure();
    if (k == NOTES) {
      // A ratio's cents are computed, so the comparison has a small tolerance: 2/1, 4/2 and 1200.0
      // pass, 1200.1 does not. read_scala repeats the scale every 1200 cents and depends on this.
      if (std::abs(cents.value() - OCTAVE) > 1e-6) {
        return lines.refused("the octave (2/1 or 1200.0) as the last pitch", first_word(*line));
      }
    } else {
      scale.degree[k] = cents.value();
      scale.line[k] = lines.number();
    }
  }
  if (const auto extra = lines.next()) {
    return lines.refused("the end of the scale after 12 pitches", first_word(*extra));
  }
  return scale;
}

struct Mapping {
  int middle = 60;     // the key of degree 0
  int reference = 69;  // the key whose frequency is given
  double hz = 440.0;
  int hz_line = 0;  // where the frequency was written, 0 for the default
};

Result<Mapping> read_mapping(std::string_view text) {
  constexpr std::string_view FILE = "keyboard mapping";
  if (auto checked = check_text(text, FILE); !checked.ok()) return checked.failure();
  ScalaLines lines(text, FILE);
  Mapping mapping;
  // The header's whole numbers, in the order the format has them.
  struct Field {
    const char* expected;
    long long low, high;
  };
  constexpr std::array<Field, 5> HEADER{{
      {"a map size of 0 or 12 (a linear 12-key map)", 0, 12},
      {"the first MIDI note to retune (0-127)", 0, 127},
      {"the last MIDI note to retune (0-127)", 0, 127},
      {"the MIDI note of degree 0 (0-127)", 0, 127},
      {"the reference MIDI note (0-127)", 0, 127},
  }};
  // Slot i holds the value of HEADER[i]: slot 0 is the map size, slots 3 and 4 become middle and
  // reference.
  std::array<long long, HEADER.size()> header{};
  for (std::size_t i = 0; i < HEADER.size(); ++i) {
    const auto line = lines.next();
    if (!line) return lines.ended(HEADER[i].expected);
    const auto value = whole_number(first_word(*line));
    // The range alone would let a map size of 7 through, so slot 0 must also be exactly 0 or 12.
    if (!value || *value < HEADER[i].low || *value > HEADER[i].high ||
        (i == 0 && *value != 0 && *value != NOTES)) {
      return lines.refused(HEADER[i].expected, first_word(*line));
    }
    header[i] = *value;
  }
  const long long size = header[0];
  mapping.middle = static_cast<int>(header[3]);
  mapping.reference = static_cast<int>(header[4]);

  constexpr std::string_view HZ = "the reference frequency in Hz (above 0)";
  const auto hz_line = lines.next();
  if (!hz_line) return lines.ended(HZ);
  // A frequency may be written with or without a decimal point.
  const std::string_view hz_word = first_word(*hz_line);
  auto hz = decimal_number(hz_word);
  if (!hz) {
    if (const auto whole = whole_number(hz_word)) hz = static_cast<double>(*whole);
  }
  // read_scala takes the logarithm of this frequency, so 0 and negative values stop here.
  if (!hz || *hz <= 0) return lines.refused(HZ, hz_word);
  mapping.hz = *hz;
  mapping.hz_line = lines.number();

  const std::string octave_expected =
      size == 0 ? "the formal octave degree" : "12 as the formal octave degree";
  const auto octave_line = lines.next();
  if (!octave_line) return lines.ended(octave_expected);
  const auto octave = whole_number(first_word(*octave_line));
  // A linear map of size 0 repeats at the scale's own period: the number is
  // read but not used.
  if (!octave || (size == NOTES && *octave != NOTES)) {
    return lines.refused(octave_expected, first_word(*octave_line));
  }
  for (long long k = 0; k < size; ++k) {
    const std::string expected = "degree " + std::to_string(k) + " (a linear 12-key map)";
    const auto line = lines.next();
    if (!line) return lines.ended(expected);
    const auto degree = whole_number(first_word(*line));
    if (!degree || *degree != k) return lines.refused(expected, first_word(*line));
  }
  if (const auto extra = lines.next()) {
    return lines.refused("the end of the mapping", first_word(*extra));
  }
  return mapping;
}

// Rounds down where C++ rounds toward zero, for keys below the middle one. -9 / 12 is 0 with
// remainder -9; the signs differ, so the result is -1. b must not be 0.
int floor_div(int a, int b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }
// For -9 and 12 this gives -9 + 12 = 3, a valid slot, where % would give -9.
int floor_mod(int a, int b) { return a - floor_div(a, b) * b; }

// to_chars writes '.' whatever the locale, and pitch needs that '.' to tell cents from a ratio.
// -0.04 with one digit becomes "-0.0" and is returned as "0.0".
std::string fixed(double value, int digits) {
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::fixed, digits);
  if (error != std::errc()) return "0";
  std::string text(buffer.data(), end);
  // A value that rounds to zero is written without a sign.
  if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  return text;
}

}  // namespace

// An offset is a key's distance from A440 under the scale, less its distance in 12-TET. Octaves of
// a key share its offset, so twelve neighbouring keys fill the row.
Result<CentsRow> read_scala(std::string_view scl, std::optional<std::string_view> kbm) {
  const auto scale = read_scale(scl);
  if (!scale.ok()) return scale.failure();
  Mapping mapping;
  if (kbm) {
    auto read = read_mapping(*kbm);
    if (!read.ok()) return read.failure();
    mapping = read.value();
  }
  const Scale& s = scale.value();
  // A key's cents above degree 0's key, with the octave repeating the scale.
  const auto above_middle = [&](int key) {
    // With middle 60, key 57 is -3 steps away: degree 9, one octave down.
    const int steps = key - mapping.middle;
    return s.degree[floor_mod(steps, NOTES)] + OCTAVE * floor_div(steps, NOTES);
  };
  const double reference_from_a440 = OCTAVE * std::log2(mapping.hz / 440.0);
  CentsRow row{};
  for (int k = 0; k < NOTES; ++k) {
    const int key = mapping.middle + k;
    // With the defaults and degree 9 at 890 cents, key 60 lies at 0 + 0 - 890. 12-TET has it at
    // -900, so its offset is +10.
    const double from_a440 =
        reference_from_a440 + above_middle(key) - above_middle(mapping.reference);
    const double offset = to_tenth_cent(from_a440 - 100.0 * (key - 69));
    if (std::abs(offset) > CENTS_LIMIT) {
      // Where the offset came from: the degree's own line; for degree 0, which
      // no line writes, what the whole scale hangs on (the mapping's
      // frequency, or without one the degree on note 69).
      const std::string where = k > 0 ? "scale line " + std::to_string(s.line[k])
                                : kbm ? "keyboard mapping line " + std::to_string(mapping.hz_line)
                                      : "scale line " + std::to_string(s.line[9]);
      return Failure{where + ": degree " + std::to_string(k) + " lands " + fixed(offset, 1) +
                     " cents from 12-TET, expected at most 100 either way"};
    }
    // The slot follows the key, not the degree: with middle 62, degree 0 goes to slot 2.
    row[static_cast<std::size_t>(floor_mod(key, NOTES))] = offset;
  }
  return row;
}

ScalaTexts write_scala(std::string_view name, const CentsRow& cents) {
  std::string description;
  for (const char c : name) {
    // A newline in the name would start a line of its own in the texts, so control characters
    // become spaces. The cast keeps UTF-8 bytes from 0x80 up, which are negative where char is
    // signed.
    description += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  }
  ScalaTexts texts;
  texts.scl = "! " + description + ".scl\n!\n" + description + "\n 12\n!\n";
  for (std::size_t k = 1; k < NOTES; ++k) {
    // Degree 0 has to be 0 cents, so the others are written relative to cents[0]: with cents[0] at
    // 10 and cents[7] at 12, degree 7 is 702.0.
    texts.scl += " " + fixed(100.0 * static_cast<double>(k) + cents[k] - cents[0], 1) + "\n";
  }
  texts.scl += " 2/1\n";
  // Slot 9 is the pitch class of note 69. Its offset, put into the frequency, brings back the
  // absolute height that subtracting cents[0] took out; 10 cents give about 442.549 Hz.
  const double a_hz = 440.0 * std::exp2(cents[9] / OCTAVE);
  texts.kbm = "! " + description +
              ".kbm\n"
              "! size of map\n12\n"
              "! first MIDI note to retune\n0\n"
              "! last MIDI note to retune\n127\n"
              "! MIDI note of degree 0\n60\n"
              "! reference MIDI note\n69\n"
              "! its frequency in Hz\n" +
              fixed(a_hz, 6) +
              "\n"
              "! formal octave degree\n12\n"
              "! mapping\n";
  for (int k = 0; k < NOTES; ++k) texts.kbm += std::to_string(k) + "\n";
  return texts;
}

}  // namespace kvd
