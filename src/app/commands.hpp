#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/bridge.hpp"
#include "engine/pitch_class_set.hpp"

namespace kvd {

struct MaqamPreset {
  std::string_view name;
  PitchClassSet flats;
};

inline constexpr std::array<MaqamPreset, 6> MAQAM_PRESETS{{
    {"rast", PitchClassSet::of({4, 11})},
    {"bayat", PitchClassSet::of({4})},
    {"saba", PitchClassSet::of({4})},
    {"hijaz", {}},
    {"kurd", {}},
    {"nahawand", {}},
}};

// The window's five commands, reached through the Bridge once engine start-up
// has registered it.
Status get_status(Bridge& bridge);
void nudge_transpose(Bridge& bridge, int delta);
void reset_transpose(Bridge& bridge);
bool set_maqam(Bridge& bridge, std::string_view name);

// The reply to one command: a JSON result, or an error text that names the
// command (and the argument, when one was wrong).
struct CommandReply {
  bool ok = false;
  nlohmann::ordered_json result;  // ordered: a Status keeps its member order
  std::string error;
};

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
