#include "engine/publication.hpp"

#include <array>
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

void emit_log(Bridge& bridge, std::string_view text) {
  emit(bridge, "log",
       nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void emit_record(Bridge& bridge, const UiRecord& r, const std::string& text) {
  switch (r.kind) {
    case UiRecord::Kind::Log:
      emit_log(bridge, text);
      return;
    case UiRecord::Kind::MaqamUpdate:
      emit_log(bridge, "maqam update: quarter-flats " + flats_list_text(r.view.flats));
      return;
    case UiRecord::Kind::Transpose:
      emit_log(bridge, "transpose -> " + signed_text(r.view.transpose));
      return;
    case UiRecord::Kind::Note: {
      char buf[48];
      const int n = std::snprintf(buf, sizeof buf, "[%u,%u,%d]", unsigned{r.pressed},
                                  unsigned{r.played}, int{r.cents});
      emit(bridge, "note", std::string_view(buf, static_cast<std::size_t>(n)));
      return;
    }
    case UiRecord::Kind::Status: {
      Connections shown = bridge.status.with([](const ConnectionState& s) { return s.shown; });
      emit(bridge, "status", status_json(compose_status(std::move(shown), r.view)));
      return;
    }
  }
}

}  // namespace

std::string signed_text(int value) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%+d", value);
  return std::string(buf, static_cast<std::size_t>(n));
}

void log_line(Bridge& bridge, std::string_view text) {
  std::string line(text);
  bridge.events.push_log(line);
  // `line` now holds an old buffer of the queue's, freed here outside its lock.
  bridge.events.wake();
}

void publish_status(Bridge& bridge) {
  bridge.events.push_status();
  bridge.events.wake();
}

void publish_event_locked(Bridge& bridge, const UiEvent& event, const ControlView& view) noexcept {
  if (std::holds_alternative<MaqamUpdate>(event)) {
    bridge.events.push_change(UiRecord::of(UiRecord::Kind::MaqamUpdate, view), view);
  } else if (std::holds_alternative<Transpose>(event)) {
    bridge.events.push_change(UiRecord::of(UiRecord::Kind::Transpose, view), view);
  } else {
    const Note& note = std::get<Note>(event);
    bridge.events.push(
        UiRecord::note(note.pressed, note.played, static_cast<std::int8_t>(note.cents)));
  }
}

std::size_t drain_ui_events(Bridge& bridge) {
  const std::lock_guard consumer(bridge.events.consumer_mutex());
  constexpr std::size_t BATCH = 16;  // the key path may wait for one batch
  std::array<UiRecord, BATCH> records;
  std::array<std::string, BATCH> texts;
  std::size_t total = 0;
  while (const std::size_t n = bridge.events.pop(records, texts)) {
    for (std::size_t i = 0; i < n; ++i) {
      try {
        emit_record(bridge, records[i], texts[i]);
      } catch (...) {
        // Out of memory while writing the event: it is lost, the next one goes on.
      }
    }
    total += n;
  }
  return total;
}

void run_ui_publisher(Bridge& bridge, std::stop_token stop) {
  while (!stop.stop_requested()) {
    bridge.events.wait(stop);
    drain_ui_events(bridge);
  }
  drain_ui_events(bridge);
}

}  // namespace kvd
