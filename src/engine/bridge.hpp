#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/clock.hpp"
#include "engine/event_emitter.hpp"
#include "engine/guarded.hpp"
#include "engine/pitch_class_set.hpp"
#include "midi/keyboard_connection.hpp"
#include "midi/virtual_port.hpp"

namespace kvd {

inline constexpr int TRANSPOSE_MIN = -24;
inline constexpr int TRANSPOSE_MAX = 24;

// Which note each held key sent, so that its note-off matches even after the
// transpose has changed. A fixed table indexed by the key byte: no allocation.
class NoteMap {
 public:
  std::optional<std::uint8_t> find(std::uint8_t key) const {
    if (played_[key] == kNone) return std::nullopt;
    return played_[key];
  }
  void set(std::uint8_t key, std::uint8_t played) { played_[key] = played; }
  // Removes the key's entry and returns what it held.
  std::optional<std::uint8_t> take(std::uint8_t key) {
    auto found = find(key);
    played_[key] = kNone;
    return found;
  }

 private:
  static constexpr std::uint8_t kNone = 0xFF;  // played notes are 0..127
  std::array<std::uint8_t, 256> played_ = make_empty();
  static constexpr std::array<std::uint8_t, 256> make_empty() {
    std::array<std::uint8_t, 256> a{};
    a.fill(kNone);
    return a;
  }
};

struct ControlState {
  PitchClassSet flats;
  std::optional<MonoTime> last_flat_at;
  NoteMap note_map;
  std::optional<std::uint8_t> rpn_msb;
  std::optional<std::uint8_t> rpn_lsb;
  std::int8_t transpose = 0;  // always within TRANSPOSE_MIN..TRANSPOSE_MAX
};

// What the window shows. Serialised by status_json in exactly this member order.
struct Status {
  std::optional<std::string> keyboard;
  std::vector<std::string> keyboards_available;
  std::optional<std::string> output;
  std::optional<std::string> output_error;
  std::optional<std::string> iphone;
  bool android_connected = false;
  PitchClassSet flats;
  std::int8_t transpose = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

// The one record every part of the running program shares. Each field but
// app and clock is reachable only under its own lock, through with(); a thread
// never holds two of them and never emits while holding one.
struct Bridge {
  Bridge(std::shared_ptr<EventEmitter> app, std::shared_ptr<const Clock> clock);

  static std::shared_ptr<Bridge> create(
      std::shared_ptr<EventEmitter> app,
      std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>());

  const std::shared_ptr<EventEmitter> app;
  const std::shared_ptr<const Clock> clock;

  Guarded<ControlState> control;
  Guarded<std::shared_ptr<VirtualPort>> output;
  Guarded<Status> status;
  Guarded<std::unique_ptr<KeyboardConnection>> keyboard_connection;
  Guarded<std::optional<std::string>> preferred_keyboard;
};

// A copy of the Status record taken under the status lock.
Status status_snapshot(Bridge& bridge);

}  // namespace kvd
