// The Engine as the WindowCommands: the window's commands, the sound settings
// and the maqam book they change.
#include "engine/window_commands.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "engine/engine.hpp"
#include "engine/maqam_book.hpp"
#include "engine/maqam_presets.hpp"
#include "engine/status_json.hpp"
#include "tuning/scala.hpp"

namespace kvd {

// The connections under the status lock, then flats and transpose under the
// control lock (one lock at a time).
Status Engine::get_status() {
  Connections shown = status_.with([](const ConnectionState& s) { return s.shown; });
  const ControlView view = control_.with([](const ControlState& c) { return c.view(); });
  return compose_status(std::move(shown), view);
}

// Sets the transpose and queues its status under one hold of the control
// lock, so a phone's change can't slip in between, nor its status overtake.
template <class F>
void Engine::change_transpose(F&& next) {
  control_.with([&](ControlState& c) {
    const auto t =
        static_cast<std::int8_t>(std::clamp(next(c.transpose), TRANSPOSE_MIN, TRANSPOSE_MAX));
    if (t == c.transpose) return;
    c.transpose = t;
    events_.push_status(c.view());
  });
  events_.wake();
}

void Engine::nudge_transpose(int delta) {
  change_transpose([delta](int t) { return t + delta; });
}

void Engine::reset_transpose() {
  change_transpose([](int) { return 0; });
}

bool Engine::set_maqam(std::string_view name) {
  const std::lock_guard turn(book_changes_);
  const MaqamPreset* preset = preset_named(name);
  std::shared_ptr<const Maqam> own;
  if (!preset) {
    const auto book = control_.with([](const ControlState& c) { return c.own_maqams; });
    const Maqam* found = own_named(*book, name);
    if (!found) return false;
    own = std::make_shared<const Maqam>(*found);
  }
  const PitchClassSet flags = preset ? preset->flats : own->flats;
  std::string line =
      "maqam -> " + std::string(name) + " (quarter-flats " + flats_list_text(flags) + ")";
  std::string in_use(name);
  control_.with([&](ControlState& c) {
    // The burst clock is left alone: a phone flag within 200 ms still adds to the maqam's.
    c.flats = flags;
    c.preset_in_use = preset;
    c.own_in_use.swap(own);  // the one in use before is let go after the lock
    c.retune();
    events_.push_log(line);
    events_.push_status(c.view());
    events_.push_tuning(c.sounding(), in_use);
  });
  events_.wake();
  return true;
}

std::vector<ListedMaqam> Engine::get_maqams() {
  const auto [own, depth] = control_.with(
      [](const ControlState& c) { return std::pair(c.own_maqams, c.sound.flat_cents); });
  return list_maqams(*own, depth);
}

TuningNow Engine::get_tuning() {
  struct InUse {
    const MaqamPreset* preset;
    std::shared_ptr<const Maqam> own;
    TenthsRow cents;
  };
  const InUse now = control_.with([](const ControlState& c) {
    return InUse{c.preset_in_use, c.own_in_use, c.sounding()};
  });
  TuningNow tuning;
  tuning.cents = now.cents;
  if (now.preset) tuning.maqam = std::string(now.preset->name);
  if (now.own) tuning.maqam = now.own->name;
  return tuning;
}

void Engine::change_book(std::shared_ptr<const OwnMaqams> own, std::string line,
                         std::string_view name, std::shared_ptr<const Maqam> saved) {
  std::string none;  // a deleted maqam in use leaves none in use
  std::shared_ptr<const OwnMaqams> book = own;
  control_.with([&](ControlState& c) {
    c.own_maqams.swap(own);  // the book before is let go after the lock
    events_.push_log(line);
    events_.push_maqams();
    if (!c.own_in_use || c.own_in_use->name != name) return;
    // The maqam in use changed: the keys played from now on sound its new
    // way (its flags stay as they are), or as with none in use.
    c.own_in_use.swap(saved);
    c.retune();
    if (c.own_in_use) {
      events_.push_tuning(c.sounding());
    } else {
      events_.push_tuning(c.sounding(), none);
    }
  });
  events_.wake();
  if (maqams_observer_) maqams_observer_(*book);
}

bool Engine::save_checked(Maqam maqam, std::string_view saved, std::string_view refused) {
  const auto base = control_.with([](const ControlState& c) { return c.own_maqams; });
  Result<OwnMaqams> next = with_saved(*base, maqam);
  if (!next.ok()) {
    log_line(std::string(refused) + next.failure().description);
    return false;
  }
  const std::string name = maqam.name;
  change_book(std::make_shared<const OwnMaqams>(std::move(next).value()), std::string(saved) + name,
              name, std::make_shared<const Maqam>(std::move(maqam)));
  return true;
}

bool Engine::save_maqam(const nlohmann::json& record) {
  constexpr std::string_view REFUSED = "maqam not saved: ";
  Result<Maqam> maqam = maqam_from_json(record);
  const std::lock_guard turn(book_changes_);
  if (!maqam.ok()) {
    log_line(std::string(REFUSED) + maqam.failure().description);
    return false;
  }
  return save_checked(std::move(maqam).value(), "maqam saved: ", REFUSED);
}

bool Engine::delete_maqam(std::string_view name) {
  const std::lock_guard turn(book_changes_);
  const auto base = control_.with([](const ControlState& c) { return c.own_maqams; });
  if (preset_named(name)) {
    log_line("maqam not deleted: " + std::string(name) + " is built in");
    return false;
  }
  if (!own_named(*base, name)) {
    log_line("maqam not deleted: there is no maqam of yours named " + std::string(name));
    return false;
  }
  OwnMaqams next;
  next.reserve(base->size() - 1);
  std::copy_if(base->begin(), base->end(), std::back_inserter(next),
               [&](const Maqam& m) { return m.name != name; });
  change_book(std::make_shared<const OwnMaqams>(std::move(next)),
              "maqam deleted: " + std::string(name), name, nullptr);
  return true;
}

bool Engine::import_scala(std::string name, std::string_view scl,
                          std::optional<std::string_view> kbm) {
  constexpr std::string_view REFUSED = "Scala import refused: ";
  const std::lock_guard turn(book_changes_);
  const auto refuse = [&](const Failure& why) {
    log_line(std::string(REFUSED) + why.description);
    return false;
  };
  if (Result<void> named = check_maqam_name(name); !named.ok()) return refuse(named.failure());
  const Result<CentsRow> row = read_scala(scl, kbm);
  if (!row.ok()) return refuse(row.failure());
  const int depth = control_.with([](const ControlState& c) { return c.sound.flat_cents; });
  Maqam maqam;
  maqam.name = std::move(name);
  maqam.natural = row.value();
  for (std::size_t pc = 0; pc < 12; ++pc) {
    // A pitch class already far down keeps its flat offset within the limit.
    maqam.flat[pc] = std::max(to_tenth_cent(maqam.natural[pc] - depth), -CENTS_LIMIT);
  }
  return save_checked(std::move(maqam), "maqam imported from Scala: ", REFUSED);
}

std::optional<ScalaTexts> Engine::export_scala(std::string_view name) {
  const auto [own, depth] = control_.with(
      [](const ControlState& c) { return std::pair(c.own_maqams, c.sound.flat_cents); });
  std::optional<Maqam> maqam;
  if (const MaqamPreset* preset = preset_named(name)) {
    maqam = builtin_maqam(*preset, depth);
  } else if (const Maqam* found = own_named(*own, name)) {
    maqam = *found;
  }
  if (!maqam) return std::nullopt;
  return write_scala(maqam->name, sounding(*maqam, maqam->flats));
}

void Engine::select_keyboard(std::string name) {
  pick_.with([&](KeyboardPick& p) {
    p.name = std::move(name);
    ++p.pick;
  });
  status_.with([](ConnectionState& s) { s.shown.keyboard.reset(); });
  publish_status();
  keyboard_requests_.raise();
}

SoundSettings Engine::get_settings() {
  return control_.with([](const ControlState& c) { return c.sound; });
}

template <class F>
bool Engine::change_settings(F&& change) {
  std::optional<SoundSettings> changed = control_.with([&](ControlState& c) {
    SoundSettings next = c.sound;
    change(next);
    if (next == c.sound) return std::optional<SoundSettings>();
    const bool new_mode = next.output_mode != c.sound.output_mode;
    const bool new_depth = next.flat_cents != c.sound.flat_cents;
    const KeyTuning rows = c.rows;
    c.sound = next;
    c.retune();
    // The notes sounding keep their pitch; the next ones play the new way.
    if (new_mode) {
      c.voicing.switch_to(next.output_mode, output());
    } else {
      c.voicing.write_setup(output());
    }
    UiRecord record = UiRecord::of(UiRecord::Kind::Settings);
    record.settings = next;
    events_.push(record);
    // The built-ins' flat rows follow the depth, and so do the keys unless
    // one of the player's own maqams is in use.
    if (c.rows != rows) events_.push_tuning(c.sounding());
    if (new_depth) events_.push_maqams();
    return std::optional<SoundSettings>(next);
  });
  if (!changed) return false;
  events_.wake();
  if (settings_observer_) settings_observer_(*changed);
  return true;
}

bool Engine::set_output_mode(std::string_view mode) {
  const std::optional<OutputMode> m = output_mode_named(mode);
  if (!m) return false;
  if (!change_settings([&](SoundSettings& s) { s.output_mode = *m; })) {
    // The mode that is on already: its set-up goes out again, the window's
    // way to reach an instrument that came after it (Windows' driver tells
    // nobody of a connection).
    control_.with([&](ControlState& c) { c.voicing.write_setup(output()); });
  }
  return true;
}

bool Engine::set_flat_depth(long long cents) {
  if (!valid_flat_cents(cents)) return false;
  (void)change_settings([&](SoundSettings& s) { s.flat_cents = static_cast<int>(cents); });
  return true;
}

}  // namespace kvd
