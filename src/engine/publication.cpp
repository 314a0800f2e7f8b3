#include "engine/publication.hpp"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "engine/engine.hpp"
#include "engine/maqam_book.hpp"
#include "engine/status_json.hpp"

namespace kvd {

void Engine::emit(std::string_view event, std::string_view payload) noexcept {
  assert_no_engine_lock_held();
  if (!window_) return;
  try {
    (void)window_->emit(event, payload);
  } catch (...) {
    // The edge to the window, on the publisher's thread: nothing may escape
    // it. The window could not take the event; it is lost, nothing else changes.
  }
}

void Engine::emit_log(std::string_view text) {
  emit("log", nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Engine::emit_record(const UiRecord& r, const std::string& text) {
  switch (r.kind) {
    case UiRecord::Kind::Log:
      emit_log(text);
      return;
    case UiRecord::Kind::MaqamUpdate:
      emit_log("maqam update: quarter-flats " + flats_list_text(r.view.flats));
      return;
    case UiRecord::Kind::Transpose:
      emit_log("transpose -> " + signed_text(r.view.transpose));
      return;
    case UiRecord::Kind::Note: {
      char buf[48];
      const int n = std::snprintf(buf, sizeof buf, "[%u,%u,%d]", unsigned{r.pressed},
                                  unsigned{r.played}, int{r.cents});
      emit("note", std::string_view(buf, static_cast<std::size_t>(n)));
      return;
    }
    case UiRecord::Kind::Settings:
      emit("settings", settings_json(r.settings));
      return;
    case UiRecord::Kind::Tuning: {
      if (r.names_maqam) published_maqam_ = text;
      TuningNow tuning{std::nullopt, r.tuning};
      if (!published_maqam_.empty()) tuning.maqam = published_maqam_;
      emit("tuning", tuning_json(tuning));
      return;
    }
    case UiRecord::Kind::Maqams: {
      // The book as it is now: a pointer's copy under the lock, the list
      // written after it.
      const auto [own, depth] = control_.with(
          [](const ControlState& c) { return std::pair(c.own_maqams, c.sound.flat_cents); });
      emit("maqams", maqams_json(list_maqams(*own, depth)));
      return;
    }
    case UiRecord::Kind::Status: {
      Connections shown = status_.with([](const ConnectionState& s) { return s.shown; });
      emit("status", status_json(compose_status(std::move(shown), r.view)));
      return;
    }
  }
}

std::string signed_text(int value) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%+d", value);
  return std::string(buf, static_cast<std::size_t>(n));
}

void Engine::publish_event_locked(const UiRecord& change, const ControlState& control) noexcept {
  if (change.kind == UiRecord::Kind::Note) {
    events_.push(change);
    return;
  }
  const ControlView view = control.view();
  events_.push_change(UiRecord::of(change.kind, view), view);
  // New flags: the pitch classes they moved sound another way.
  if (change.kind == UiRecord::Kind::MaqamUpdate) events_.push_tuning(control.sounding());
}

std::size_t Engine::drain_ui_events() {
  const std::lock_guard consumer(events_.consumer_mutex());
  constexpr std::size_t BATCH = 16;  // the key path may wait for one batch
  std::array<UiRecord, BATCH> records;
  std::array<std::string, BATCH> texts;
  std::size_t total = 0;
  while (const std::size_t n = events_.pop(records, texts)) {
    for (std::size_t i = 0; i < n; ++i) {
      try {
        emit_record(records[i], texts[i]);
      } catch (...) {
        // The publisher's thread: nothing may escape it. Out of memory while
        // writing the event: it is lost, the next one goes on.
      }
    }
    total += n;
  }
  return total;
}

void Engine::run_ui_publisher(std::stop_token stop) {
  while (!stop.stop_requested()) {
    events_.wait(stop);
    drain_ui_events();
  }
  drain_ui_events();
}

}  // namespace kvd
