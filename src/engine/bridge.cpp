/*
 * Constructs the shared engine state and composes the status record from it.
 */
#include "engine/bridge.hpp"

namespace kvd {

Bridge::Bridge(std::shared_ptr<EventEmitter> app_handle, std::shared_ptr<const Clock> mono_clock)
    : app(std::move(app_handle)), clock(std::move(mono_clock)) {}

std::shared_ptr<Bridge> Bridge::create(std::shared_ptr<EventEmitter> app,
                                       std::shared_ptr<const Clock> clock) {
  return std::make_shared<Bridge>(std::move(app), std::move(clock));
}

Status status_snapshot(Bridge& bridge) {
  // Copied out so that the status lock is released before the control lock is taken; the two
  // halves can therefore come from slightly different moments.
  Connections shown = bridge.status.with([](const ConnectionState& s) { return s.shown; });
  const ControlView view = bridge.control.with([](const ControlState& c) { return c.view(); });
  return compose_status(std::move(shown), view);
}

}  // namespace kvd
