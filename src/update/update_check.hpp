#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "engine/log_sink.hpp"
#include "update/update_settings.hpp"

namespace kvd {

// Starts the program installed at the given path in place of this one. The
// program passes restart_executable (restart.hpp) with its single-instance
// guard, which returns only with a failure; a stand-in (tests) may return
// success to say it "restarted".
using RestartFn = std::function<Result<void>(const std::string& executable)>;

enum class UpdateCheckEnd {
  UpToDate,       // nothing newer: no line
  Skipped,        // a failure was logged as "update check skipped (...)"
  Restarted,      // only with a stand-in restart: the real one does not return
  RestartFailed,  // installed, but the new program could not be started (logged)
};

// The whole check, once, on the calling thread: ask for a newer build, log
// "Update {} available - downloading...", download, verify, install, log
// "Update installed - restarting..." and restart. Every failure is one
// "update check skipped ({})" line. Never retries. Returns only when the
// restart did not happen.
UpdateCheckEnd run_update_check(LogSink& log, UpdateSettings settings, const RestartFn& restart);

// Runs run_update_check on a detached thread of its own and returns at once:
// nothing waits for it and it never delays the engine. Nothing escapes the
// thread; an unexpected exception becomes a skip line too.
void start_update_check(std::shared_ptr<LogSink> log, UpdateSettings settings, RestartFn restart);

}  // namespace kvd
