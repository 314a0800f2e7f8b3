/*
 * Turns a command name with JSON arguments into one call on the phone page or the engine, and the
 * outcome into a CommandReply. run_command finds the name in one of two constant tables, takes the
 * object it needs from the registry and runs the entry's function. That function reads its
 * arguments through the typed readers, which come back empty when a key is absent or holds the
 * wrong type; the first such argument ends the command with argument_error before the engine or
 * page is called. No state is kept here between calls.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/phone_page.hpp"
#include "engine/maqam_book.hpp"
#include "engine/sound_settings.hpp"
#include "engine/status_json.hpp"
#include "engine/window_commands.hpp"
#include "tuning/scala.hpp"

namespace kvd {

// Builds the refusal for an argument that is missing or of the wrong type, both worded alike. For
// nudge_transpose with a delta of 200 it reads: invalid argument `delta` for command
// `nudge_transpose`: expected an integer from -128 to 127.
CommandReply argument_error(std::string_view command, std::string_view argument,
                            std::string_view expected) {
  return CommandReply{false, nullptr,
                      "invalid argument `" + std::string(argument) + "` for command `" +
                          std::string(command) + "`: expected " + std::string(expected)};
}

// A JSON integer (never a fraction or a string); one beyond a long long is
// taken as its limit, being out of every range a command takes anyway.
std::optional<long long> integer_argument(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // Unsigned has to be tested first, because the library's is_number_integer is also true for
  // unsigned values, and reading one above LLONG_MAX as int64 would turn it negative. So 2^63
  // gives LLONG_MAX here instead of a negative number.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Floating-point values end here even when whole: 5.0 is refused, 5 is taken.
  return std::nullopt;
}

// delta: a JSON integer that fits a signed byte.
std::optional<int> int8_argument(const nlohmann::json& args, const char* key) {
  const std::optional<long long> v = integer_argument(args, key);
  // The range is tested on the long long, before the cast, so a large value cannot wrap into
  // range: 300 is refused rather than becoming 44. A value held at LLONG_MAX fails here too.
  if (v && *v >= -128 && *v <= 127) return static_cast<int>(*v);
  return std::nullopt;
}

// The pointer refers to the string inside args, not to a copy, so it is good only while args lives
// unchanged. Null means absent or not a string; an empty string is still a string and is returned.
const std::string* string_argument(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

namespace {

CommandReply fail(std::string text) { return CommandReply{false, nullptr, std::move(text)}; }
// A command with nothing to report passes nullptr, which gives the same null result as fail does,
// so callers must tell the two apart by the success flag.
CommandReply ok(nlohmann::ordered_json result) { return CommandReply{true, std::move(result), {}}; }

// The engine's own JSON text as the command's result; text that does not
// parse, which the engine never writes, fails the command.
CommandReply ok_json(std::string_view command, const std::string& text) {
  // The last argument turns parse exceptions off: bad text yields a discarded value, which the
  // next test turns into a failed reply.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    return fail("command `" + std::string(command) + "` failed: its answer is not JSON");
  }
  return ok(std::move(parsed));
}

// A list, whatever it holds: the engine checks its members.
bool has_array(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return false;
  const auto it = args.find(key);
  return it != args.end() && it->is_array();
}

// A string or null (given as such, not left out): the text, or nothing for null.
std::optional<std::optional<std::string_view>> optional_string_argument(const nlohmann::json& args,
                                                                        const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // The two layers keep null apart from an error. {"kbm": null} gives a filled outer optional with
  // an empty one inside, while a missing key or a number gives an empty outer one. The text is a
  // view into args and must not outlive it.
  if (it->is_null()) return std::optional<std::string_view>();
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string_view>(it->get_ref<const std::string&>());
}

// One window command: its name and what it does with its arguments.
struct Command {
  std::string_view name;
  // A plain function pointer, so the lambdas in the table must not capture anything; what they
  // need comes in through the parameters.
  CommandReply (*run)(WindowCommands& engine, std::string_view name, const nlohmann::json& args);
};

// The size must match the number of entries. Too many fail to compile, but too few leave a blank
// entry with an empty name and a null function, which a command with an empty name would match and
// call. The order does not matter to the lookup, which compares names one by one.
constexpr std::array<Command, 14> COMMANDS{{
    {"delete_maqam",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json& args) {
       const std::string* maqam = string_argument(args, "name");
       if (!maqam) return argument_error(name, "name", "a string");
       return ok(engine.delete_maqam(*maqam));
     }},
    {"export_scala",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json& args) {
       const std::string* maqam = string_argument(args, "name");
       if (!maqam) return argument_error(name, "name", "a string");
       const std::optional<ScalaTexts> texts = engine.export_scala(*maqam);
       if (!texts) {
         return fail("command `" + std::string(name) + "`: no maqam is called `" + *maqam + "`");
       }
       return ok({{"scl", texts->scl}, {"kbm", texts->kbm}});
     }},
    {"get_maqams",
     [](WindowCommands& engine, std::string_view, const nlohmann::json&) {
       return ok(nlohmann::ordered_json::parse(maqams_json(engine.get_maqams())));
     }},
    {"get_settings",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json&) {
       return ok_json(name, settings_json(engine.get_settings()));
     }},
    {"get_status",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json&) {
       return ok_json(name, status_json(engine.get_status()));
     }},
    {"get_tuning",
     [](WindowCommands& engine, std::string_view, const nlohmann::json&) {
       return ok(nlohmann::ordered_json::parse(tuning_json(engine.get_tuning())));
     }},
    {"import_scala",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json& args) {
       const std::string* maqam = string_argument(args, "name");
       if (!maqam) return argument_error(name, "name", "a string");
       const std::string* scl = string_argument(args, "scl");
       if (!scl) return argument_error(name, "scl", "a string");
       const auto kbm = optional_string_argument(args, "kbm");
       // Tests the outer optional only, so an explicit null passes and reaches import_scala as an
       // empty optional.
       if (!kbm) return argument_error(name, "kbm", "a string or null");
       return ok(engine.import_scala(*maqam, *scl, *kbm));
     }},
    {"nudge_transpose",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json& args) {
       const std::optional<int> delta = int8_argument(args, "delta");
       if (!delta) return argument_error(name, "delta", "an integer from -128 to 127");
       engine.nudge_transpose(*delta);
       return ok(nullptr);
     }},
    {"reset_transpose",
     [](WindowCommands& engine, std::string_view, const nlohmann::json&) {
       engine.reset_transpose();
       return ok(nullptr);
     }},
    {"save_maqam",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json& args) {
       if (!string_argument(args, "name")) return argument_error(name, "name", "a string");
       // The lists are checked in this order and the reply names the first one that fails. The
       // whole args object then goes to the engine, including keys not looked at here.
       for (const char* list : {"flats", "natural", "flat"}) {
         if (!has_array(args, list)) return argument_error(name, list, "a list");
       }
       return ok(engine.save_maqam(args));
     }},
    {"select_keyboard",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json& args) {
       const std::string* keyboard = string_argument(args, "name");
       if (!keyboard) return argument_error(name, "name", "a string");
       engine.select_keyboard(*keyboard);
       return ok(nullptr);
     }},
    {"set_flat_depth",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json& args) {
       const std::optional<long long> cents = integer_argument(args, "cents");
       if (!cents) return argument_error(name, "cents", "an integer");
       // No range is applied here: the engine receives the integer as read, possibly LLONG_MAX.
       return ok(engine.set_flat_depth(*cents));
     }},
    {"set_maqam",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json& args) {
       const std::string* maqam = string_argument(args, "name");
       if (!maqam) return argument_error(name, "name", "a string");
       return ok(engine.set_maqam(*maqam));
     }},
    {"set_output_mode",
     [](WindowCommands& engine, std::string_view name, const nlohmann::json& args) {
       const std::string* mode = string_argument(args, "mode");
       if (!mode) return argument_error(name, "mode", "a string");
       return ok(engine.set_output_mode(*mode));
     }},
}};

// The phone page's commands, on the phone page the registry keeps.
struct PhonePageCommand {
  std::string_view name;
  CommandReply (*run)(PhonePage& page, std::string_view name, const nlohmann::json& args);
};

constexpr std::array<PhonePageCommand, 3> PHONE_PAGE_COMMANDS{{
    {"get_phone_page",
     [](PhonePage& page, std::string_view, const nlohmann::json&) { return ok(page.record()); }},
    {"new_phone_key",
     [](PhonePage& page, std::string_view, const nlohmann::json&) { return ok(page.new_key()); }},
    {"set_phone_page",
     [](PhonePage& page, std::string_view name, const nlohmann::json& args) {
       const auto on = args.is_object() ? args.find("on") : args.end();
       // The order of the tests matters: on may be dereferenced only once it is known not to be
       // the end. Just a JSON boolean passes, so 1 and "true" are refused.
       if (!args.is_object() || on == args.end() || !on->is_boolean()) {
         return argument_error(name, "on", "true or false");
       }
       page.set_on(on->get<bool>());
       return ok(true);
     }},
}};

}  // namespace

// The phone page's table is searched first, so a name present in both tables would go to the phone
// page. Its commands need no engine and work before one is registered.
CommandReply run_command(const EngineRegistry& registry, std::string_view name,
                         const nlohmann::json& args) {
  const auto phone_command =
      std::find_if(PHONE_PAGE_COMMANDS.begin(), PHONE_PAGE_COMMANDS.end(),
                   [&](const PhonePageCommand& c) { return c.name == name; });
  if (phone_command != PHONE_PAGE_COMMANDS.end()) {
    // Holding the shared pointer for the whole call keeps the page alive even if the registry lets
    // go of it meanwhile. The engine pointer below serves the same purpose.
    const std::shared_ptr<PhonePage> page = registry.phone_page();
    if (!page)
      return fail("command `" + std::string(name) + "` called before the phone page was ready");
    return phone_command->run(*page, name, args);
  }
  const auto command = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                                    [&](const Command& c) { return c.name == name; });
  // Checked before the engine is fetched, so an unknown name is reported as such even while the
  // engine is not ready.
  if (command == COMMANDS.end()) return fail("unknown command `" + std::string(name) + "`");
  const std::shared_ptr<WindowCommands> engine = registry.window_commands();
  if (!engine) {
    return fail("command `" + std::string(name) + "` called before the engine was ready");
  }
  return command->run(*engine, name, args);
}

}  // namespace kvd
