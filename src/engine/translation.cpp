#include "engine/translation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "engine/phone_control.hpp"
#include "engine/publication.hpp"

namespace kvd {
namespace {

constexpr std::int32_t QUARTER_FLAT_CENTS = -50;

// What one keyboard message turns into, held between the control lock and the
// output lock: nothing, one message, or a pitch bend and its note-on. Channel
// messages live inline; only a passed-through message longer than three bytes,
// which no keyboard driver delivers, goes to the heap.
class Outgoing {
 public:
  void add(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    messages_[count_++] = {{status, data1, data2}, 3};
  }

  // The message with its channel cleared and its data bytes as they came.
  void add_on_channel_one(std::span<const std::uint8_t> message) {
    const auto status = static_cast<std::uint8_t>(message[0] & 0xF0);
    if (message.size() <= 3) {
      Message& m = messages_[count_++];
      m.length = static_cast<std::uint32_t>(message.size());
      std::copy(message.begin(), message.end(), m.bytes.begin());
      m.bytes[0] = status;
    } else {
      long_message_.assign(message.begin(), message.end());
      long_message_[0] = status;
    }
  }

  bool empty() const { return count_ == 0 && long_message_.empty(); }

  void send_to(VirtualPort& port) const {
    for (int i = 0; i < count_; ++i) port.send(messages_[i].bytes.data(), messages_[i].length);
    if (!long_message_.empty()) {
      port.send(long_message_.data(), static_cast<std::uint32_t>(long_message_.size()));
    }
  }

 private:
  struct Message {
    std::array<std::uint8_t, 3> bytes;
    std::uint32_t length;
  };
  std::array<Message, 2> messages_{};
  int count_ = 0;
  std::vector<std::uint8_t> long_message_;
};

std::uint8_t played_note(std::uint8_t key, std::int8_t transpose) {
  return static_cast<std::uint8_t>(std::clamp(key + transpose, 0, 127));
}

// Steps under the control lock: decides what goes to the DAW and what the
// window hears, changing the control state on the way.
std::optional<UiEvent> translate(ControlState& c, const Clock& clock,
                                 std::span<const std::uint8_t> message, Outgoing& out) {
  if (message.empty()) return std::nullopt;
  const std::uint8_t status = message[0];
  const int kind = status >> 4;
  const std::size_t length = message.size();

  if (kind == 0xB && length >= 3) {
    const FlatControlResult r = apply_flat_control(c, clock, message[1], message[2]);
    if (r.handled) {
      // A quarter-flat control is the bridge's, never the DAW's.
      if (r.changed) return MaqamUpdate{c.flats};
      return std::nullopt;
    }
  }
  if (kind >= 0xA && kind <= 0xD) {
    out.add_on_channel_one(message);
    return std::nullopt;
  }
  if ((kind == 0x8 || kind == 0x9) && length >= 3) {
    const std::uint8_t key = message[1];
    const std::uint8_t velocity = message[2];
    if (kind == 0x8 || velocity == 0) {
      // Release the note this key actually sent, even if the transpose has moved since.
      const std::uint8_t played = c.note_map.take(key).value_or(played_note(key, c.transpose));
      out.add(0x80, played, 0x00);
      return std::nullopt;
    }
    const std::uint8_t played = played_note(key, c.transpose);
    // Flat by the key as pressed, before the transpose.
    const std::int32_t cents =
        c.flats.contains(static_cast<std::uint8_t>(key % 12)) ? QUARTER_FLAT_CENTS : 0;
    c.note_map.set(key, played);
    const std::uint16_t bend = bend_value(cents);
    // The bend goes first so the DAW is retuned before the note sounds; a
    // centred bend also undoes the previous flat key's bend.
    out.add(0xE0, static_cast<std::uint8_t>(bend & 0x7F), static_cast<std::uint8_t>(bend >> 7));
    out.add(0x90, played, velocity);
    return Note{key, played, cents};
  }
  // Short notes, pitch bends, system messages and stray data bytes: nothing.
  return std::nullopt;
}

}  // namespace

std::uint16_t bend_value(std::int32_t cents) {
  const double x = std::round(static_cast<double>(cents) * 8191.0 / 200.0);
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  const auto offset = static_cast<std::int64_t>(std::clamp(x, lo, hi));
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(offset + 8192, 0, 16383));
}

void handle_keyboard_message(Bridge& bridge, std::span<const std::uint8_t> message) {
  Outgoing out;
  const std::optional<UiEvent> event = bridge.control.with(
      [&](ControlState& c) { return translate(c, *bridge.clock, message, out); });

  if (!out.empty()) {
    // Both messages of a note-on leave under one hold of the output lock, back to back.
    bridge.output.with([&](const std::shared_ptr<VirtualPort>& port) {
      if (port) out.send_to(*port);
    });
  }
  if (event) publish_event(bridge, *event);
}

}  // namespace kvd
