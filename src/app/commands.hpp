#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "app/engine_registry.hpp"
#include "shell/page_wire.hpp"

namespace kvd {

// Decodes the arguments strictly and runs the named command. Unknown names,
// bad arguments and calls before the Engine is registered are errors.
CommandReply run_command(const EngineRegistry& registry, std::string_view name,
                         const nlohmann::json& args);

}  // namespace kvd
