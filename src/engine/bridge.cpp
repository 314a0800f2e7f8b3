#include "engine/bridge.hpp"

namespace kvd {

Bridge::Bridge(std::shared_ptr<EventEmitter> app_handle, std::shared_ptr<const Clock> mono_clock)
    : app(std::move(app_handle)), clock(std::move(mono_clock)) {}

std::shared_ptr<Bridge> Bridge::create(std::shared_ptr<EventEmitter> app,
                                       std::shared_ptr<const Clock> clock) {
  return std::make_shared<Bridge>(std::move(app), std::move(clock));
}

Status status_snapshot(Bridge& bridge) {
  return bridge.status.with([](const Status& s) { return s; });
}

}  // namespace kvd
