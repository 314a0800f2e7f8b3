#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/bridge.hpp"
#include "engine/ui_event.hpp"

namespace kvd {

// Queues one "log" line. The only way a line reaches the window.
void log_line(Bridge& bridge, std::string_view text);
// Queues a "status" event; it shows the Status record as it is when it leaves.
void publish_status(Bridge& bridge);
// Queues what a change shows: its log line and a status for a maqam update
// or a transpose change, the "note" event for a key. The caller holds the
// control lock and passes the control state as the change left it, so that
// the window sees the changes in the order they were played.
void publish_event_locked(Bridge& bridge, const UiEvent& event, const ControlView& view) noexcept;

// Publisher side: writes every queued event as JSON and hands it to
// bridge.app, on the calling thread. Failed emissions are dropped. Returns
// how many events left.
std::size_t drain_ui_events(Bridge& bridge);
// The publisher thread's body: drains until stop is requested.
void run_ui_publisher(Bridge& bridge, std::stop_token stop);

// The transpose as the log writes it, sign always shown: "+0", "+5", "-3".
std::string signed_text(int value);

}  // namespace kvd
