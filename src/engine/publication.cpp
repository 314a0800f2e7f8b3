#include "engine/publication.hpp"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/status_json.hpp"

namespace kvd {
namespace {

void emit(Bridge& bridge, std::string_view event, std::string_view payload) noexcept {
  assert_no_bridge_lock_held();
  if (!bridge.app) return;
  try {
    (void)bridge.app->emit(event, payload);
  } catch (...) {
    // The window could not take the event; it is lost, nothing else changes.
  }
}

// "[61,63,-50]" written into a stack buffer, so a key press allocates nothing.
void emit_note(Bridge& bridge, const Note& note) {
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "[%u,%u,%" PRId32 "]", unsigned{note.pressed},
                              unsigned{note.played}, note.cents);
  emit(bridge, "note", std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace

std::string signed_text(int value) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%+d", value);
  return std::string(buf, static_cast<std::size_t>(n));
}

void log_line(Bridge& bridge, std::string_view text) {
  const std::string payload =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  emit(bridge, "log", payload);
}

void publish_status(Bridge& bridge) {
  const Status snapshot = status_snapshot(bridge);
  emit(bridge, "status", status_json(snapshot));
}

void publish_event(Bridge& bridge, const UiEvent& event) {
  if (const auto* update = std::get_if<MaqamUpdate>(&event)) {
    bridge.status.with([&](Status& s) { s.flats = update->flats; });
    log_line(bridge, "maqam update: quarter-flats " + flats_list_text(update->flats));
    publish_status(bridge);
  } else if (const auto* transpose = std::get_if<Transpose>(&event)) {
    bridge.status.with([&](Status& s) { s.transpose = transpose->value; });
    log_line(bridge, "transpose -> " + signed_text(transpose->value));
    publish_status(bridge);
  } else {
    emit_note(bridge, std::get<Note>(event));
  }
}

}  // namespace kvd
