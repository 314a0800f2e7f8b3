#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/bridge.hpp"
#include "engine/window_commands.hpp"
#include "shell/page_wire.hpp"

namespace kvd {

// Where engine start-up leaves the Bridge for the commands. The first
// registration stands; later ones are dropped.
class ManagedBridge {
 public:
  void register_bridge(std::shared_ptr<Bridge> bridge);
  std::shared_ptr<Bridge> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Bridge> bridge_;
};

// Decodes the arguments strictly and runs the named command. Unknown names,
// bad arguments and calls before the Bridge is registered are errors.
CommandReply run_command(const ManagedBridge& managed, std::string_view name,
                         const nlohmann::json& args);

}  // namespace kvd
