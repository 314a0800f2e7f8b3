#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "engine/control_state.hpp"
#include "engine/daw_bytes.hpp"
#include "engine/event_emitter.hpp"
#include "engine/guarded.hpp"
#include "engine/sound_settings.hpp"
#include "engine/status.hpp"
#include "engine/ui_event_queue.hpp"
#include "engine/wake_signal.hpp"

namespace kvd {

// The engine's face. The Engine below takes four kinds of input (keyboard
// bytes, phone messages, window commands, facts about the outside world) and
// the log; each adapter is handed only the narrow part it needs, one of these.

// How long flush_log waits for the window to take the last lines.
inline constexpr std::chrono::milliseconds LAST_LINES_WAIT{500};

// Where log lines go: iPhone discovery, the update check.
class LogSink {
 public:
  // Queues one "log" line for the window. Never waits on the window.
  virtual void log_line(std::string_view text) = 0;
  // Hands every line queued so far to the window on the calling thread and
  // waits, at most LAST_LINES_WAIT, until they have left for it: for a caller
  // that is about to end or replace the program.
  virtual void flush_log() = 0;

 protected:
  ~LogSink() = default;
};

// The key path, for keyboard backends: one keyboard message in, the DAW bytes
// handed to out (a bend and its note-on back to back), under the control lock
// so that they leave in order with the engine's own messages to the DAW.
// Allocates nothing and waits on nothing but short locks held for a few
// steps; safe on a real-time thread as long as out is.
class KeyPath {
 public:
  virtual void handle_keyboard_message(std::span<const std::uint8_t> message,
                                       DawSink& out) noexcept = 0;
  // The keyboard was let go (unplugged, replaced, another one chosen, its
  // port lost): every note the DAW still holds from it gets its note-off, a
  // pedal that is down is released, and the key table is emptied for the next
  // keyboard, all handed to out under the control lock. The caller makes sure
  // no message of that keyboard follows. Nothing held: nothing sent.
  virtual void keyboard_let_go(DawSink& out) noexcept = 0;

 protected:
  ~KeyPath() = default;
};

// Both phones: their MIDI, their sessions and what they log.
class PhoneIntake {
 public:
  // One MIDI message from a phone: changes the quarter-flat set or the
  // transpose. Nothing a phone sends reaches the DAW.
  virtual void handle_phone_message(std::span<const std::uint8_t> message) = 0;
  // An iPhone session opened (true), or ended or was refused (false).
  virtual void iphone_session(const std::string& name, bool connected) = 0;
  // A datagram came from an Android phone; only the first one changes anything.
  virtual void android_seen() = 0;
  virtual void log_line(std::string_view text) = 0;

 protected:
  ~PhoneIntake() = default;
};

// The keyboard the user picked in the window. Each pick gets a new number, so
// a keyboard opened for an older pick is recognised and let go.
struct KeyboardPick {
  std::optional<std::string> name;  // the user's choice, if any
  std::uint64_t pick = 0;           // which choice it is
};

// What the keyboard worker tells the engine and asks of it.
class KeyboardFacts {
 public:
  virtual KeyboardPick keyboard_pick() = 0;
  // The open keyboard was let go because the list of inputs changed under it.
  virtual void keyboard_ports_changed() = 0;
  // The candidates of a scan made without a connected keyboard.
  virtual void keyboards_listed(std::vector<std::string> candidates) = 0;
  // A keyboard opened for `pick`. False when the user has chosen again since:
  // the caller lets that keyboard go and the next scan follows the new choice.
  virtual bool keyboard_connected(const std::string& name, std::uint64_t pick) = 0;
  virtual void keyboard_busy(const std::string& name) = 0;
  virtual void keyboard_scan_failed(const std::string& why) = 0;
  // Queues a "status" event showing the Status record as it is when it leaves.
  virtual void publish_status() = 0;
  // Raised when the open keyboard must be let go (the user chose another) or
  // a new port may list keyboards of its own; the worker waits on it.
  virtual WakeSignal& keyboard_requests() = 0;

 protected:
  ~KeyboardFacts() = default;
};

// What the virtual port worker tells the engine. Attempt numbers start at 1
// and grow with every open.
class PortFacts {
 public:
  virtual void port_failed(const std::string& failure) = 0;
  // False, and nothing shown, when the MIDI system took this attempt's port
  // away already: the window must not show a dead port as the output.
  virtual bool port_up(const std::string& name, std::uint64_t attempt, bool after_failure) = 0;
  virtual void port_lost(const std::string& reason, std::uint64_t attempt) = 0;
  // A port opened: the output mode's set-up goes to it, then take_keys puts
  // it where keys and changes reach it, both under the control lock, so that
  // nothing reaches the DAW ahead of the set-up.
  virtual void open_output(DawSink& port, const std::function<void()>& take_keys) = 0;
  // A DAW connected to the port after it came up: it gets the set-up too.
  virtual void daw_connected() = 0;

 protected:
  ~PortFacts() = default;
};

// The window's commands as the engine carries them out. None of them waits on
// a MIDI system, the network or the disk.
class WindowCommands {
 public:
  virtual Status get_status() = 0;
  virtual void nudge_transpose(int delta) = 0;
  virtual void reset_transpose() = 0;
  // False for a name that is not a preset.
  virtual bool set_maqam(std::string_view name) = 0;
  // Remembers the choice, clears Status.keyboard and asks the keyboard worker
  // to let the open keyboard go; its next scan connects the choice.
  virtual void select_keyboard(std::string name) = 0;
  // The sound settings. A change applies to the notes played after it; each
  // queues a "settings" event. False, and nothing changed, for a mode that is
  // not "single", "mpe" or "mts", or a depth outside 1..99 cents.
  virtual SoundSettings get_settings() = 0;
  virtual bool set_output_mode(std::string_view mode) = 0;
  virtual bool set_flat_depth(long long cents) = 0;

 protected:
  ~WindowCommands() = default;
};

namespace testing {
class EngineProbe;  // lets the tests set up and read the state directly
}

// The engine's core: what Korvanda plays with and what the window shows, with
// no I/O of its own. Inputs are keyboard and phone messages, window commands
// and facts from the workers; outputs are DAW bytes handed back to the caller,
// UI events queued for the publisher (which hands them to the window's
// emitter) and requests to workers.
//
// Locks: control, status and pick are independent; a thread holds at most one
// of them (Guarded checks it in debug builds). The UI queue's own short lock
// is taken last, under the control lock, so that events queue in the order
// the changes were made. Nothing under a lock allocates on the key path,
// waits, or talks to the window.
class Engine final : public LogSink,
                     public KeyPath,
                     public PhoneIntake,
                     public KeyboardFacts,
                     public PortFacts,
                     public WindowCommands {
 public:
  Engine(std::shared_ptr<EventEmitter> window, std::shared_ptr<const Clock> clock);
  static std::shared_ptr<Engine> create(
      std::shared_ptr<EventEmitter> window,
      std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>());

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Keyboard bytes.
  void handle_keyboard_message(std::span<const std::uint8_t> message,
                               DawSink& out) noexcept override;
  // The same, the DAW bytes collected and returned.
  DawBytes handle_keyboard_message(std::span<const std::uint8_t> message) noexcept;
  void keyboard_let_go(DawSink& out) noexcept override;
  // Before the program ends or is replaced: the keyboard is let go into the
  // engine's own output, and its later messages are dropped (the end) or
  // still played (a restart, which may fail and leave this copy running).
  // Returns once the note-offs have left for the DAW, or after `limit`.
  enum class KeysAfter { Dropped, Played };
  void let_go_before_end(KeysAfter after, std::chrono::milliseconds limit) noexcept;
  // Phone messages and sessions.
  void handle_phone_message(std::span<const std::uint8_t> message) override;
  void iphone_session(const std::string& name, bool connected) override;
  void android_seen() override;
  // Window commands.
  Status get_status() override;
  void nudge_transpose(int delta) override;
  void reset_transpose() override;
  bool set_maqam(std::string_view name) override;
  void select_keyboard(std::string name) override;
  SoundSettings get_settings() override;
  bool set_output_mode(std::string_view mode) override;
  bool set_flat_depth(long long cents) override;

  // Where the engine's own messages to the DAW go (set-ups, retunings, the
  // note-offs of a mode switch): the virtual port. Set before the workers start.
  void connect_output(std::shared_ptr<DawSink> output);

  // The settings to start with (the settings file, the command line): set
  // before the port comes up, with no event and no call to the observer.
  void start_with_settings(const SoundSettings& settings);
  // Called with the new settings after every change made through the window
  // commands, on the caller's thread, outside the engine's locks. It must not
  // wait on the disk.
  void on_settings_changed(std::function<void(const SoundSettings&)> observer);
  // Facts: the virtual port.
  void port_failed(const std::string& failure) override;
  bool port_up(const std::string& name, std::uint64_t attempt, bool after_failure) override;
  void port_lost(const std::string& reason, std::uint64_t attempt) override;
  void open_output(DawSink& port, const std::function<void()>& take_keys) override;
  void daw_connected() override;
  // Facts: the keyboard.
  KeyboardPick keyboard_pick() override;
  void keyboard_ports_changed() override;
  void keyboards_listed(std::vector<std::string> candidates) override;
  bool keyboard_connected(const std::string& name, std::uint64_t pick) override;
  void keyboard_busy(const std::string& name) override;
  void keyboard_scan_failed(const std::string& why) override;
  WakeSignal& keyboard_requests() override { return keyboard_requests_; }
  // The log and the status.
  void log_line(std::string_view text) override;
  void flush_log() override;
  void publish_status() override;

  // The publisher's side: writes every queued event as JSON and hands it to
  // the window's emitter, on the calling thread. Failed emissions are
  // dropped. Returns how many events left.
  std::size_t drain_ui_events();
  // The publisher thread's body: drains until stop is requested.
  void run_ui_publisher(std::stop_token stop);

 private:
  // What the status lock guards: the connections the window shows, which
  // port attempt the MIDI system has already taken away, so that a loss
  // reported before the port came up is not overwritten by it, and the names
  // of the iPhones in session, the latest last (the one shown).
  struct ConnectionState {
    Connections shown;
    std::uint64_t lost_port_attempt = 0;
    std::vector<std::string> iphones;
  };

  // Queues what a change shows: its log line and a status for a maqam update
  // or a transpose change, the "note" event for a key. The caller holds the
  // control lock and passes the control state as the change left it, so that
  // the window sees the changes in the order they were played.
  void publish_event_locked(const UiRecord& change, const ControlView& view) noexcept;
  template <class F>
  void change_transpose(F&& next);
  template <class F>
  void change_connections(F&& f);
  // Applies change to a copy of the settings; when that differs, keeps it,
  // queues the "settings" event and tells the observer. True when it changed.
  template <class F>
  bool change_settings(F&& change);
  void emit(std::string_view event, std::string_view payload) noexcept;
  // The connected output, or a sink that drops everything. Sent to under
  // the control lock only.
  DawSink& output() noexcept;
  void emit_log(std::string_view text);
  void emit_record(const UiRecord& record, const std::string& text);

  friend class testing::EngineProbe;

  const std::shared_ptr<EventEmitter> window_;  // where the publisher delivers
  const std::shared_ptr<const Clock> clock_;
  Guarded<ControlState> control_;
  Guarded<ConnectionState> status_;
  Guarded<KeyboardPick> pick_;
  UiEventQueue events_;
  WakeSignal keyboard_requests_;
  std::function<void(const SoundSettings&)> settings_observer_;  // set before any command
  std::shared_ptr<DawSink> output_;                              // set before any input
};

}  // namespace kvd
