#include "app/commands.hpp"

#include <algorithm>
#include <optional>

#include "engine/status_json.hpp"

namespace kvd {
namespace {

std::string argument_error(std::string_view command, std::string_view argument,
                           std::string_view expected) {
  return "invalid argument `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: expected " + std::string(expected);
}

// delta: a JSON integer (never a fraction or a string) that fits a signed byte.
std::optional<int> int8_argument(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= 127) return static_cast<int>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= -128 && v <= 127) return static_cast<int>(v);
  }
  return std::nullopt;
}

const std::string* string_argument(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

void ManagedBridge::register_bridge(std::shared_ptr<Bridge> bridge) {
  std::lock_guard lock(mutex_);
  if (!bridge_) bridge_ = std::move(bridge);
}

std::shared_ptr<Bridge> ManagedBridge::get() const {
  std::lock_guard lock(mutex_);
  return bridge_;
}

CommandReply run_command(const ManagedBridge& managed, std::string_view name,
                         const nlohmann::json& args) {
  const auto fail = [](std::string text) { return CommandReply{false, nullptr, std::move(text)}; };
  const auto ok = [](nlohmann::ordered_json result) {
    return CommandReply{true, std::move(result), {}};
  };

  const bool known = name == "get_status" || name == "nudge_transpose" ||
                     name == "reset_transpose" || name == "select_keyboard" || name == "set_maqam";
  if (!known) return fail("unknown command `" + std::string(name) + "`");
  const std::shared_ptr<Bridge> bridge = managed.get();
  if (!bridge) {
    return fail("command `" + std::string(name) + "` called before the engine was ready");
  }

  if (name == "get_status")
    return ok(nlohmann::ordered_json::parse(status_json(get_status(*bridge))));
  if (name == "nudge_transpose") {
    const std::optional<int> delta = int8_argument(args, "delta");
    if (!delta) return fail(argument_error(name, "delta", "an integer from -128 to 127"));
    nudge_transpose(*bridge, *delta);
    return ok(nullptr);
  }
  if (name == "reset_transpose") {
    reset_transpose(*bridge);
    return ok(nullptr);
  }
  const std::string* text = string_argument(args, "name");
  if (!text) return fail(argument_error(name, "name", "a string"));
  if (name == "set_maqam") return ok(set_maqam(*bridge, *text));
  select_keyboard(*bridge, *text);
  return ok(nullptr);
}

}  // namespace kvd
