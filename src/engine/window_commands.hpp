#pragma once

#include <string>
#include <string_view>

#include "engine/sound_settings.hpp"
#include "engine/status.hpp"

namespace kvd {

// The window's commands as the engine carries them out. None of them waits on
// a MIDI system, the network or the disk. The Engine's side of it is in
// window_commands.cpp.
class WindowCommands {
 public:
  virtual Status get_status() = 0;
  virtual void nudge_transpose(int delta) = 0;
  virtual void reset_transpose() = 0;
  // False for a name that is not a preset (maqam_presets.hpp).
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

}  // namespace kvd
