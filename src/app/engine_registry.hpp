#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "engine/log_sink.hpp"
#include "engine/window_commands.hpp"

namespace kvd {

class Engine;     // built by engine_setup (app/engine_setup.hpp)
class PhonePage;  // app/phone_page.hpp

// Where engine start-up leaves the Engine for the program around it: the
// window's commands, the program's own log lines and the end. The first
// registration stands; later ones are dropped. Before registration every
// face is null and let_go_at_end does nothing.
class EngineRegistry {
 public:
  void register_engine(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> get() const;

  std::shared_ptr<WindowCommands> window_commands() const;
  // The phone page, for the window's commands about it; the first stands.
  void register_phone_page(std::shared_ptr<PhonePage> page);
  std::shared_ptr<PhonePage> phone_page() const;
  std::shared_ptr<LogSink> log() const;
  // The process is about to end: the keyboard is let go, its later messages
  // dropped, and this returns once the note-offs have left for the DAW, or
  // after `limit`.
  void let_go_at_end(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<PhonePage> phone_page_;
};

}  // namespace kvd
