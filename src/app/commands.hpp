#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine_registry.hpp"
#include "shell/page_wire.hpp"

namespace kvd {

// The arguments of a command, strictly.
CommandReply argument_error(std::string_view command, std::string_view argument,
                            std::string_view expected);
// A JSON integer (never a fraction or a string); one beyond a long long is
// taken as its limit.
std::optional<long long> integer_argument(const nlohmann::json& args, const char* key);
// A JSON integer that fits a signed byte.
std::optional<int> int8_argument(const nlohmann::json& args, const char* key);
// A JSON string, or null.
const std::string* string_argument(const nlohmann::json& args, const char* key);

// Decodes the arguments strictly and runs the named command. Unknown names,
// bad arguments and calls before the Engine is registered are errors.
CommandReply run_command(const EngineRegistry& registry, std::string_view name,
                         const nlohmann::json& args);

}  // namespace kvd
