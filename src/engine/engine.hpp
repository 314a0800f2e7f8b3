#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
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
#include "engine/key_path.hpp"
#include "engine/keyboard_facts.hpp"
#include "engine/log_sink.hpp"
#include "engine/maqam_book.hpp"
#include "engine/phone_intake.hpp"
#include "engine/port_facts.hpp"
#include "engine/sound_settings.hpp"
#include "engine/status.hpp"
#include "engine/ui_event_queue.hpp"
#include "engine/wake_signal.hpp"
#include "engine/window_commands.hpp"

namespace kvd {

namespace testing {
class EngineProbe;  // lets the tests set up and read the state directly
}

// The engine's core: what Korvanda plays with and what the window shows, with
// no I/O of its own. Inputs are keyboard and phone messages, window commands
// and facts from the workers; outputs are DAW bytes handed back to the caller,
// UI events queued for the publisher (which hands them to the window's
// emitter) and requests to workers.
//
// Each adapter is handed only the face it needs, one of the six it is built
// from (each in a header of its own, its body in the .cpp of the same name).
// Beyond them it offers only what the program needs to build it and wire it
// (engine.cpp) and the publisher's side (publication.cpp).
//
// Locks: control, status and pick are independent; a thread holds at most one
// of them (Guarded checks it in debug builds). The UI queue's own short lock
// is taken last, under the control lock, so that events queue in the order
// the changes were made. Nothing under a lock allocates on the key path,
// waits, or talks to the window. The window's commands on the maqam book
// (window_commands.cpp) take turns on a mutex of their own, taken before the
// control lock and never under any of the three, so that the book they read
// is the one they change.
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

  // Wiring, before the workers start (engine.cpp).
  //
  // Where the engine's own messages to the DAW go (set-ups, retunings, the
  // note-offs of a mode switch): the virtual port.
  void connect_output(std::shared_ptr<DawSink> output);
  // The settings to start with (the settings file, the command line): set
  // before the port comes up, with no event and no call to the observer.
  void start_with_settings(const SoundSettings& settings);
  // Called with the new settings after every change made through the window
  // commands, on the caller's thread, outside the engine's locks. It must not
  // wait on the disk.
  void on_settings_changed(std::function<void(const SoundSettings&)> observer);
  // The player's own maqams to start with (their file), set before any
  // command, with no event and no call to the observer.
  void start_with_maqams(OwnMaqams own);
  // Called with the player's maqams after every change of them, in the order
  // of the changes, on the caller's thread, outside the engine's locks. It
  // must not wait on the disk.
  void on_maqams_changed(std::function<void(const OwnMaqams&)> observer);

  // Before the program ends or is replaced: the keyboard is let go into the
  // engine's own output, and its later messages are dropped (the end) or
  // still played (a restart, which may fail and leave this copy running).
  // Returns once the note-offs have left for the DAW, or after `limit`
  // (key_path.cpp).
  enum class KeysAfter { Dropped, Played };
  void let_go_before_end(KeysAfter after, std::chrono::milliseconds limit) noexcept;

  // The publisher's side (publication.cpp): writes every queued event as JSON
  // and hands it to the window's emitter, on the calling thread. Failed
  // emissions are dropped. Returns how many events left.
  std::size_t drain_ui_events();
  // The publisher thread's body: drains until stop is requested.
  void run_ui_publisher(std::stop_token stop);

  // LogSink (log_sink.cpp); PhoneIntake's log_line is the same.
  void log_line(std::string_view text) override;
  void flush_log() override;

  // KeyPath (key_path.cpp).
  void handle_keyboard_message(std::span<const std::uint8_t> message,
                               DawSink& out) noexcept override;
  void keyboard_let_go(DawSink& out) noexcept override;

  // PhoneIntake (phone_intake.cpp).
  void handle_phone_message(std::span<const std::uint8_t> message) override;
  bool toggle_flat(int pitch_class) override;
  void iphone_session(const std::string& name, bool connected) override;
  void android_seen() override;

  // KeyboardFacts (keyboard_facts.cpp).
  KeyboardPick keyboard_pick() override;
  void keyboard_ports_changed() override;
  void keyboards_listed(std::vector<std::string> candidates) override;
  bool keyboard_connected(const std::string& name, std::uint64_t pick) override;
  void keyboard_busy(const std::string& name) override;
  void keyboard_scan_failed(const std::string& why) override;
  void publish_status() override;
  WakeSignal& keyboard_requests() override;

  // PortFacts (port_facts.cpp).
  void port_failed(const std::string& failure) override;
  bool port_up(const std::string& name, std::uint64_t attempt, bool after_failure) override;
  void port_lost(const std::string& reason, std::uint64_t attempt) override;
  void open_output(DawSink& port, const std::function<void()>& take_keys) override;
  void daw_connected() override;

  // WindowCommands (window_commands.cpp).
  Status get_status() override;
  void nudge_transpose(int delta) override;
  void reset_transpose() override;
  bool set_maqam(std::string_view name) override;
  void select_keyboard(std::string name) override;
  SoundSettings get_settings() override;
  bool set_output_mode(std::string_view mode) override;
  bool set_flat_depth(long long cents) override;
  std::vector<ListedMaqam> get_maqams() override;
  bool save_maqam(const nlohmann::json& record) override;
  bool delete_maqam(std::string_view name) override;
  TuningNow get_tuning() override;
  bool import_scala(std::string name, std::string_view scl,
                    std::optional<std::string_view> kbm) override;
  std::optional<ScalaTexts> export_scala(std::string_view name) override;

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

  // A keyboard message with the DAW bytes collected and returned
  // (key_path.cpp).
  DawBytes handle_keyboard_message(std::span<const std::uint8_t> message) noexcept;
  // Queues what a change shows: its log line and a status for a maqam update
  // (and the tuning it made) or a transpose change, the "note" event for a
  // key. The caller holds the control lock and passes the control state as
  // the change left it, so that the window sees the changes in the order
  // they were played.
  void publish_event_locked(const UiRecord& change, const ControlState& control) noexcept;
  template <class F>
  void change_transpose(F&& next);
  // Changes the connections shown under the status lock.
  template <class F>
  void change_connections(F&& f) {
    status_.with([&](ConnectionState& s) { f(s.shown); });
  }
  // Applies change to a copy of the settings; when that differs, keeps it,
  // queues the "settings" event and tells the observer. True when it changed.
  template <class F>
  bool change_settings(F&& change);
  // Puts `own` in place of the player's maqams after the one called `name`
  // was saved (`saved`, its new record) or deleted (null), logs `line` and
  // queues the events; the maqam in use, when it is that one, sounds its
  // new way or leaves none in use. Then tells the observer. The caller
  // holds book_changes_.
  void change_book(std::shared_ptr<const OwnMaqams> own, std::string line, std::string_view name,
                   std::shared_ptr<const Maqam> saved);
  // A maqam that passed its record's checks, saved or refused with a line
  // that begins with `refused`. The caller holds book_changes_.
  bool save_checked(Maqam maqam, std::string_view saved, std::string_view refused);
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
  std::function<void(const OwnMaqams&)> maqams_observer_;        // set before any command
  std::shared_ptr<DawSink> output_;                              // set before any input
  std::mutex book_changes_;  // one command on the maqam book at a time
  // The publisher's: the maqam the tuning events name (empty for none),
  // under the UI queue's consumer mutex.
  std::string published_maqam_;
};

}  // namespace kvd
