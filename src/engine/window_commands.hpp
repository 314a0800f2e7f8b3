#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/maqam_book.hpp"
#include "engine/sound_settings.hpp"
#include "engine/status.hpp"
#include "tuning/scala.hpp"

namespace kvd {

// The window's commands as the engine carries them out. None of them waits on
// a MIDI system, the network or the disk. The Engine's side of it is in
// window_commands.cpp.
class WindowCommands {
 public:
  virtual Status get_status() = 0;
  virtual void nudge_transpose(int delta) = 0;
  virtual void reset_transpose() = 0;
  // Puts a maqam in use by name, a built-in (maqam_presets.hpp) or one of
  // the player's own: its flags become the quarter-flat set and the keys
  // played after it sound as it says. False for a name of neither.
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

  // The maqam book: the built-ins, then the player's own. A change of it
  // queues a "maqams" event and hands the player's maqams to be kept; one
  // that changes how a pitch class sounds (of the maqam in use) also queues
  // a "tuning" event.
  virtual std::vector<ListedMaqam> get_maqams() = 0;
  // Saves the window's record {"name", "flats", "natural", "flat"} as one of
  // the player's own, in place of the one of that name if there is one.
  // False, with nothing changed and the reason logged, for a record
  // maqam_from_json refuses, a built-in's name or a maqam beyond the limit.
  virtual bool save_maqam(const nlohmann::json& record) = 0;
  // Deletes one of the player's own; when it is in use, none is from then
  // on. False, with the reason logged, for a built-in or an unknown name.
  virtual bool delete_maqam(std::string_view name) = 0;
  // How each pitch class sounds now, and the maqam in use.
  virtual TuningNow get_tuning() = 0;
  // Saves a Scala scale (and keyboard mapping, if any) as one of the
  // player's own, with no flags and its flat row the depth below its
  // natural one. False, with the reason logged, as for save_maqam or for
  // what read_scala refuses.
  virtual bool import_scala(std::string name, std::string_view scl,
                            std::optional<std::string_view> kbm) = 0;
  // The Scala texts of a maqam as it sounds with its own flags; nothing for
  // an unknown name.
  virtual std::optional<ScalaTexts> export_scala(std::string_view name) = 0;

 protected:
  ~WindowCommands() = default;
};

}  // namespace kvd
