#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/engine.hpp"
#include "shell/page_wire.hpp"

namespace kvd {

// Where engine start-up leaves the Engine for the commands. The first
// registration stands; later ones are dropped.
class EngineRegistry {
 public:
  void register_engine(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Engine> engine_;
};

// Decodes the arguments strictly and runs the named command. Unknown names,
// bad arguments and calls before the Engine is registered are errors.
CommandReply run_command(const EngineRegistry& registry, std::string_view name,
                         const nlohmann::json& args);

}  // namespace kvd
