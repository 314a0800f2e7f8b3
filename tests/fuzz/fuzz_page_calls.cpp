// libFuzzer target: the text a page sends over its WebSocket, one message per
// line, each read as a call, run as a command on one Engine and answered, as
// the page server does. The engine is checked after every command: an unknown
// command never succeeds, a bad argument never changes anything, the
// transpose stays within its range and moves by exactly the nudge, a maqam is
// set only from the presets and the player's own, a sound setting changes only
// to a value it may take, the player's maqams change only by a save, an
// import or a delete that says so and never number more than 64 nor take a
// preset's name, and every reply and status is JSON the page can read.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "engine/engine.hpp"
#include "engine/maqam_book.hpp"
#include "engine/maqam_presets.hpp"
#include "engine_probe.hpp"
#include "shell/page_wire.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class NullEmitter final : public kvd::EventEmitter {
 public:
  bool emit(std::string_view, std::string_view) override { return true; }
};

class FixedClock final : public kvd::Clock {
 public:
  kvd::MonoTime now() const override { return kvd::MonoTime{}; }
};

constexpr std::string_view KNOWN[] = {
    "get_status",   "nudge_transpose", "reset_transpose", "select_keyboard", "set_maqam",
    "get_settings", "set_output_mode", "set_flat_depth",  "get_maqams",      "save_maqam",
    "delete_maqam", "get_tuning",      "import_scala",    "export_scala"};

// The commands that only read.
constexpr std::string_view READING[] = {"get_status", "get_settings", "get_maqams", "get_tuning",
                                        "export_scala"};

bool is_reading(std::string_view name) {
  return std::find(std::begin(READING), std::end(READING), name) != std::end(READING);
}

bool is_known(std::string_view name) {
  return std::find(std::begin(KNOWN), std::end(KNOWN), name) != std::end(KNOWN);
}

// The argument as the command must take it: a JSON integer that fits a signed byte.
bool fits_int8(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return false;
  const auto& v = args.at(key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 127;
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= -128 && i <= 127;
  }
  return false;
}

struct Seen {
  kvd::ControlView view;
  kvd::KeyboardPick preference;
  kvd::SoundSettings sound;
  kvd::OwnMaqams own;
  kvd::TuningNow tuning;
};

Seen engine_of(kvd::Engine& engine) {
  Seen e;
  e.view = kvd::testing::EngineProbe::control(engine).with(
      [](kvd::ControlState& c) { return c.view(); });
  e.preference =
      kvd::testing::EngineProbe::pick(engine).with([](kvd::KeyboardPick& p) { return p; });
  e.sound = engine.get_settings();
  e.own = *kvd::testing::EngineProbe::control(engine).with(
      [](kvd::ControlState& c) { return c.own_maqams; });
  e.tuning = engine.get_tuning();
  return e;
}

bool has_own(const kvd::OwnMaqams& own, std::string_view name) {
  return kvd::own_named(own, name) != nullptr;
}

// What the publisher would take from the event ring: the control view of
// the last status queued, if any.
std::optional<kvd::ControlView> drain(kvd::Engine& engine) {
  std::array<kvd::UiRecord, 64> records;
  std::array<std::string, 64> texts;
  std::optional<kvd::ControlView> status;
  while (const std::size_t n = kvd::testing::EngineProbe::events(engine).pop(records, texts)) {
    for (std::size_t i = 0; i < n; ++i) {
      if (records[i].kind == kvd::UiRecord::Kind::Status) status = records[i].view;
    }
  }
  return status;
}

// One call in, its reply out; checks what the command did to the engine.
void answer(const kvd::EngineRegistry& managed, kvd::Engine* engine, std::string_view text) {
  const auto call = kvd::read_page_call(text);
  if (!call) return;
  check(call->id.is_number_integer());
  kvd::CommandReply reply;
  if (!call->cmd) {
    reply.error = "a call needs a command name";
  } else {
    const std::string& name = *call->cmd;
    const Seen before = engine ? engine_of(*engine) : Seen{};
    // The page server turns an exception into an error reply; a command on
    // page input must never need that.
    reply = kvd::run_command(managed, name, call->args);
    check(!reply.ok || (is_known(name) && engine != nullptr));
    check(reply.ok || !reply.error.empty());
    if (engine) {
      const Seen after = engine_of(*engine);
      // A change the page can see reaches it as a status showing it.
      const std::optional<kvd::ControlView> shown = drain(*engine);
      if (after.view != before.view) check(shown == after.view);
      check(after.view.transpose >= kvd::TRANSPOSE_MIN &&
            after.view.transpose <= kvd::TRANSPOSE_MAX);
      const bool changes = reply.ok && !is_reading(name);
      if (!changes) {
        check(after.view == before.view);
        check(after.preference.pick == before.preference.pick);
        check(after.sound == before.sound);
        check(after.own == before.own);
        check(after.tuning == before.tuning);
      }
      // The player's maqams: never more than 64, none with a preset's name,
      // changed only by a command that answers true.
      check(after.own.size() <= kvd::OWN_MAQAM_LIMIT);
      for (const kvd::Maqam& m : after.own) check(kvd::preset_named(m.name) == nullptr);
      const bool book_command =
          name == "save_maqam" || name == "import_scala" || name == "delete_maqam";
      if (!(reply.ok && book_command && reply.result == true)) check(after.own == before.own);
      if (reply.ok && book_command) check(reply.result.is_boolean());
      if (reply.ok && name == "delete_maqam" && reply.result == true) {
        const auto& maqam = call->args.at("name").get_ref<const std::string&>();
        check(has_own(before.own, maqam) && !has_own(after.own, maqam));
        check(after.own.size() + 1 == before.own.size());
      }
      if (reply.ok && (name == "save_maqam" || name == "import_scala") && reply.result == true) {
        check(has_own(after.own, call->args.at("name").get_ref<const std::string&>()));
      }
      if (reply.ok && name == "get_maqams") {
        check(reply.result.is_array());
        check(reply.result.size() == kvd::MAQAM_PRESETS.size() + after.own.size());
        for (std::size_t i = 0; i < reply.result.size(); ++i) {
          check(reply.result[i].at("builtin") == (i < kvd::MAQAM_PRESETS.size()));
        }
      }
      if (reply.ok && name == "get_tuning") {
        check(reply.result.is_object() && reply.result.at("cents").size() == 12);
      }
      if (name == "export_scala" && call->args.is_object() && call->args.contains("name") &&
          call->args.at("name").is_string()) {
        const auto& maqam = call->args.at("name").get_ref<const std::string&>();
        check(reply.ok == (kvd::preset_named(maqam) != nullptr || has_own(after.own, maqam)));
      }
      const bool sound_command = name == "set_output_mode" || name == "set_flat_depth";
      if (reply.ok && sound_command) {
        // Only the one setting named, and only to a value it may take.
        check(reply.result.is_boolean());
        check(after.view == before.view);
        kvd::SoundSettings expected = before.sound;
        if (name == "set_output_mode") {
          const auto mode =
              kvd::output_mode_named(call->args.at("mode").get_ref<const std::string&>());
          check(reply.result.get<bool>() == mode.has_value());
          if (mode) expected.output_mode = *mode;
        } else {
          const auto& cents = call->args.at("cents");
          const bool valid =
              cents.is_number_integer() && kvd::valid_flat_cents(cents.get<long long>());
          check(reply.result.get<bool>() == valid);
          if (valid) expected.flat_cents = static_cast<int>(cents.get<long long>());
        }
        check(after.sound == expected);
      }
      if (reply.ok && name == "get_settings") {
        check(reply.result.is_object());
        check(reply.result.at("output_mode") == kvd::output_mode_name(after.sound.output_mode));
        check(reply.result.at("flat_cents") == after.sound.flat_cents);
      }
      if (reply.ok && name == "nudge_transpose") {
        check(fits_int8(call->args, "delta"));
        const int delta = static_cast<int>(call->args.at("delta").get<std::int64_t>());
        check(after.view.transpose ==
              std::clamp(before.view.transpose + delta, kvd::TRANSPOSE_MIN, kvd::TRANSPOSE_MAX));
      }
      if (!reply.ok && name == "nudge_transpose") check(!fits_int8(call->args, "delta"));
      if (reply.ok && name == "reset_transpose") check(after.view.transpose == 0);
      if (reply.ok && name == "set_maqam") {
        const auto& maqam = call->args.at("name").get_ref<const std::string&>();
        const kvd::MaqamPreset* preset = kvd::preset_named(maqam);
        const kvd::Maqam* own = kvd::own_named(before.own, maqam);
        check(reply.result.is_boolean());
        check(reply.result.get<bool>() == (preset != nullptr || own != nullptr));
        check(after.view.flats == (preset ? preset->flats : own ? own->flats : before.view.flats));
        check(after.view.transpose == before.view.transpose);
        if (preset || own) check(after.tuning.maqam == maqam);
      }
      if (reply.ok && name == "select_keyboard") {
        const auto& keyboard = call->args.at("name").get_ref<const std::string&>();
        check(after.preference.pick == before.preference.pick + 1);
        check(after.preference.name == keyboard);
        check(after.view == before.view);
        // As if the keyboard worker opened it: the status then carries the
        // page's own text, whatever its bytes.
        kvd::testing::EngineProbe::status(*engine).with(
            [&](kvd::testing::EngineProbe::ConnectionState& s) {
              s.shown.keyboard = keyboard;
              s.shown.keyboards_available.assign(1, keyboard);
            });
      }
      if (reply.ok && name == "get_status") {
        check(reply.result.is_object());
        check(reply.result.at("transpose") == after.view.transpose);
      }
    }
  }
  const std::string out = kvd::reply_text(call->id, reply);
  const auto parsed = nlohmann::json::parse(out, nullptr, false);
  check(parsed.is_object() && parsed.at("id") == call->id && parsed.at("ok") == reply.ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // One Engine for the whole run (making its event ring for every input is
  // most of an input's time), put back as a new one is before each input.
  static const auto engine =
      kvd::Engine::create(std::make_shared<NullEmitter>(), std::make_shared<FixedClock>());
  static kvd::EngineRegistry ready;
  ready.register_engine(engine);  // the first registration stands
  kvd::testing::EngineProbe::control(*engine).with(
      [](kvd::ControlState& c) { c = kvd::ControlState{}; });
  kvd::testing::EngineProbe::status(*engine).with(
      [](kvd::testing::EngineProbe::ConnectionState& s) {
        s = kvd::testing::EngineProbe::ConnectionState{};
      });
  kvd::testing::EngineProbe::pick(*engine).with(
      [](kvd::KeyboardPick& p) { p = kvd::KeyboardPick{}; });
  drain(*engine);
  // The first line also goes to a page that calls before the engine is ready.
  const kvd::EngineRegistry unready;
  bool first = true;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    const std::string_view line = input.substr(at, end - at);
    if (first) {
      answer(unready, nullptr, line);
      first = false;
    }
    answer(ready, engine.get(), line);
    at = end + 1;
  }
  return 0;
}
