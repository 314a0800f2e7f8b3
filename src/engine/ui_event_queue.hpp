#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/short_lock.hpp"
#include "engine/control_state.hpp"
#include "engine/key_tuning.hpp"
#include "engine/sound_settings.hpp"

namespace kvd {

// One event on its way from the engine to the window, in the order the engine
// made it. Formatting into JSON happens later, on the publisher's thread.
struct UiRecord {
  enum class Kind : std::uint8_t {
    Log,          // a line of text (carried beside the record)
    Status,       // a "status" event showing `view` for the control part
    Note,         // a key played: pressed, played, cents
    MaqamUpdate,  // the quarter-flat set changed to view.flats: its log line
    Transpose,    // the transpose changed to view.transpose: its log line
    Settings,     // the sound settings changed to `settings`: a "settings" event
    Tuning,       // how each pitch class sounds changed to `tuning`: a "tuning" event
    Maqams,       // the maqam book changed: a "maqams" event with the list as it is then
  };
  Kind kind = Kind::Log;
  ControlView view;
  std::uint8_t pressed = 0;
  std::uint8_t played = 0;
  std::int8_t cents = 0;
  // Tuning: the maqam in use is named in the text carried beside the record
  // (empty for none); without it, the maqam is that of the tuning before.
  bool names_maqam = false;
  SoundSettings settings;
  TenthsRow tuning{};

  static UiRecord of(Kind kind, const ControlView& view = {}) {
    UiRecord r;
    r.kind = kind;
    r.view = view;
    return r;
  }
  static UiRecord note(std::uint8_t pressed, std::uint8_t played, std::int8_t cents) {
    UiRecord r;
    r.kind = Kind::Note;
    r.pressed = pressed;
    r.played = played;
    r.cents = cents;
    return r;
  }
};

// The bounded hand-over from the engine's threads to the one thread that
// publishes to the window. Pushing never allocates, frees, waits for the
// window or makes a system call: a short lock of its own guards a ring of
// records whose texts are exchanged, never copied, so the lock is held for a
// few word moves by every side. When the ring is full the oldest record gives
// way; a status given up that way is owed and published once the ring has
// been drained, so the newest status always reaches the window. So are a
// tuning (with the newest cents, and the maqam a tuning given up named) and
// the "maqams" event, unless one queued later was taken meanwhile.
//
// Waking the publisher is separate (wake(), after the caller's locks are
// released): it makes a system call only when the publisher sleeps, once per
// sleep, so a busy key path almost never enters the kernel and an idle
// program's publisher costs nothing.
class UiEventQueue {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 1024;
  explicit UiEventQueue(std::size_t capacity = DEFAULT_CAPACITY);

  UiEventQueue(const UiEventQueue&) = delete;
  UiEventQueue& operator=(const UiEventQueue&) = delete;

  // A note. Safe on a real-time thread, as is every push.
  void push(const UiRecord& record) noexcept;
  // A change of the control state (a maqam update's or a transpose's line)
  // and the status showing `view`, in one hold of the lock; the caller holds
  // the control lock, as for push_status(view).
  void push_change(const UiRecord& record, const ControlView& view) noexcept;
  // A status event for the control state `view`, which the caller read under
  // the control lock it still holds, so statuses queue in the order of the
  // changes they show.
  void push_status(const ControlView& view) noexcept;
  // A status event for a change outside the control state: it shows the
  // control state of the newest status queued so far.
  void push_status() noexcept;
  // A log line. The text's buffer moves into the queue and `text` comes back
  // holding an old buffer, for the caller to free outside the lock.
  void push_log(std::string& text) noexcept;
  // A tuning event showing `cents`, for a change that left the maqam in use
  // as it was (a phone's flags, the depth): the caller holds the control
  // lock, as for push_status(view).
  void push_tuning(const TenthsRow& cents) noexcept;
  // A tuning event for a change of the maqam in use to `maqam` (empty for
  // none), whose buffer moves into the queue as push_log's does.
  void push_tuning(const TenthsRow& cents, std::string& maqam) noexcept;
  // A "maqams" event: the publisher lists the book as it is when it gets
  // there.
  void push_maqams() noexcept;

  // Lets a sleeping publisher go at once. Never blocks; not under the
  // control lock.
  void wake() noexcept;

  // Consumer side: up to out.size() of the oldest records, in order, in one
  // hold of the lock; a log line's text is swapped into texts[i]. Returns how
  // many were taken.
  std::size_t pop(std::span<UiRecord> out, std::span<std::string> texts) noexcept;
  // Blocks until a record waits (it was woken) or stop is requested.
  void wait(const std::stop_token& stop);

  // Records given up because the ring was full, over the whole run.
  std::uint64_t dropped() const;

  // Held by whoever drains the queue into the window, so two drains (the
  // publisher's and one made before the program is replaced) keep the order.
  std::mutex& consumer_mutex() { return consumer_mutex_; }

 private:
  struct Slot {
    UiRecord record;
    std::string text;
  };
  void push_locked(const UiRecord& record) noexcept;
  bool waiting_locked() const { return count_ > 0 || owed_status_ || owed_tuning_ || owed_maqams_; }
  // The oldest record gives way: what it showed is owed.
  void drop_oldest_locked() noexcept;
  // A tuning taken out: it names the maqam a tuning given up named, if it
  // names none itself.
  // `text` holds the record's own name, if it has one.
  void take_tuning_locked(UiRecord& record, std::string& text) noexcept;

  mutable ShortLock mutex_;
  std::mutex consumer_mutex_;
  std::vector<Slot> slots_;
  std::size_t head_ = 0;   // oldest waiting record
  std::size_t count_ = 0;  // records waiting
  ControlView latest_view_;
  bool owed_status_ = false;
  TenthsRow latest_tuning_{};
  bool owed_tuning_ = false;
  bool owed_maqams_ = false;
  // The maqam named by a tuning given up, until a later tuning takes it.
  std::string owed_maqam_;
  bool owed_maqam_named_ = false;
  std::uint64_t dropped_ = 0;

  std::atomic<bool> sleeping_{false};  // the publisher waits on signal_
  std::atomic<std::uint32_t> signal_{0};
};

}  // namespace kvd
