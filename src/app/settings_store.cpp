#include "app/settings_store.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kvd {

// Shared with the writer thread, which may outlive the store by a moment.
struct SettingsStore::State {
  State(Result<std::filesystem::path> f, WriteFn w) : file(std::move(f)), write(std::move(w)) {}

  const Result<std::filesystem::path> file;
  const WriteFn write;
  std::mutex mutex;
  std::condition_variable_any saved;  // something to write
  std::condition_variable written;    // the writer has nothing left to do
  std::optional<SoundSettings> pending;
  bool writing = false;
  std::weak_ptr<LogSink> log;

  // Writes the latest pending settings until stopped with nothing pending.
  void write_until_stopped(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    for (;;) {
      saved.wait(lock, stop, [this] { return pending.has_value(); });
      if (!pending) return;
      const SoundSettings next = *pending;
      pending.reset();
      writing = true;
      const std::shared_ptr<LogSink> sink = log.lock();
      lock.unlock();
      const Result<void> outcome = write(file.value(), next);
      if (!outcome.ok() && sink) {
        sink->log_line("cannot save the settings to " + path_to_utf8(file.value()) + ": " +
                       outcome.failure().description);
      }
      lock.lock();
      writing = false;
      written.notify_all();
    }
  }
};

SettingsStore::SettingsStore(Result<std::filesystem::path> file, WriteFn write)
    : state_(std::make_shared<State>(std::move(file), std::move(write))),
      writer_("settings writer",
              [state = state_](std::stop_token stop) { state->write_until_stopped(stop); }) {}

SettingsStore::~SettingsStore() { flush(); }

SoundSettings SettingsStore::load(const std::shared_ptr<LogSink>& log) {
  {
    std::lock_guard lock(state_->mutex);
    state_->log = log;
  }
  if (!state_->file.ok()) {
    if (log) {
      log->log_line("no place for a settings file (" + state_->file.failure().description +
                    ") - the settings last for this run only");
    }
    return {};
  }
  const LoadedSettings loaded = read_settings_file(state_->file.value());
  if (loaded.problem && log) log->log_line(*loaded.problem);
  return loaded.settings;
}

void SettingsStore::save(const SoundSettings& settings) {
  if (!state_->file.ok()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = settings;
  }
  state_->saved.notify_one();
}

void SettingsStore::flush() {
  std::unique_lock lock(state_->mutex);
  state_->written.wait(lock, [this] { return !state_->pending && !state_->writing; });
}

}  // namespace kvd
