#include "update/update_check.hpp"

#include <thread>

#include "base/exception_text.hpp"
#include "engine/publication.hpp"
#include "update/updater.hpp"

namespace kvd {
namespace {

UpdateCheckEnd skip(Bridge& bridge, const std::string& description) {
  log_line(bridge, "update check skipped (" + description + ")");
  return UpdateCheckEnd::Skipped;
}

}  // namespace

UpdateCheckEnd run_update_check(Bridge& bridge, UpdateSettings settings, const RestartFn& restart) {
  auto updater = Updater::create(std::move(settings));
  if (!updater.ok()) return skip(bridge, updater.failure().description);

  auto found = updater.value().check();
  if (!found.ok()) return skip(bridge, found.failure().description);
  if (!found.value()) return UpdateCheckEnd::UpToDate;
  const AvailableUpdate& update = *found.value();

  log_line(bridge, "Update " + update.version + " available - downloading...");
  if (auto installed = updater.value().download_and_install(update); !installed.ok()) {
    return skip(bridge, installed.failure().description);
  }

  log_line(bridge, "Update installed - restarting...");
  // The window hears every line before the program is replaced.
  drain_ui_events(bridge);
  const Result<void> restarted = restart(updater.value().executable());
  if (restarted.ok()) return UpdateCheckEnd::Restarted;
  // The new build is in place and runs from the next start on.
  skip(bridge, restarted.failure().description);
  return UpdateCheckEnd::RestartFailed;
}

void start_update_check(std::shared_ptr<Bridge> bridge, UpdateSettings settings,
                        RestartFn restart) {
  std::thread([bridge = std::move(bridge), settings = std::move(settings),
               restart = std::move(restart)]() mutable noexcept {
    try {
      (void)run_update_check(*bridge, std::move(settings), restart);
    } catch (...) {
      try {
        skip(*bridge, current_exception_text("unexpected error"));
      } catch (...) {
        // Not even the line could be written (no memory left); the bridge runs on.
      }
    }
  }).detach();
}

}  // namespace kvd
