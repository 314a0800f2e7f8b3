#include "update/update_check.hpp"

#include "base/detached_thread.hpp"
#include "base/exception_text.hpp"
#include "update/updater.hpp"

namespace kvd {
namespace {

UpdateCheckEnd skip(LogSink& log, const std::string& description) {
  log.log_line("update check skipped (" + description + ")");
  return UpdateCheckEnd::Skipped;
}

}  // namespace

UpdateCheckEnd run_update_check(LogSink& log, UpdateSettings settings, const RestartFn& restart) {
  auto updater = Updater::create(std::move(settings));
  if (!updater.ok()) return skip(log, updater.failure().description);

  auto found = updater.value().check();
  if (!found.ok()) return skip(log, found.failure().description);
  if (!found.value()) return UpdateCheckEnd::UpToDate;
  const AvailableUpdate& update = *found.value();

  log.log_line("Update " + update.version + " available - downloading...");
  if (auto installed = updater.value().download_and_install(update); !installed.ok()) {
    return skip(log, installed.failure().description);
  }

  log.log_line("Update installed - restarting...");
  // The window hears every line before the program is replaced.
  log.flush_log();
  const Result<void> restarted = restart(updater.value().executable());
  if (restarted.ok()) return UpdateCheckEnd::Restarted;
  // The new build is in place and runs from the next start on.
  skip(log, restarted.failure().description);
  return UpdateCheckEnd::RestartFailed;
}

void start_update_check(std::shared_ptr<LogSink> log, UpdateSettings settings, RestartFn restart) {
  start_detached("update check", [log = std::move(log), settings = std::move(settings),
                                  restart = std::move(restart)]() mutable noexcept {
    try {
      (void)run_update_check(*log, std::move(settings), restart);
    } catch (...) {
      // A thread's body: nothing may escape it.
      try {
        skip(*log, current_exception_text("unexpected error"));
      } catch (...) {
        // Not even the line could be written (no memory left); the engine runs on.
      }
    }
  });
}

}  // namespace kvd
