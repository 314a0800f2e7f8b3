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
  SettingsRecord latest;              // as loaded, with every save since
  bool pending = false;
  bool writing = false;
  std::weak_ptr<LogSink> log;

  // Writes the latest pending settings until stopped with nothing pending.
  void write_until_stopped(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    for (;;) {
      saved.wait(lock, stop, [this] { return pending; });
      if (!pending) return;
      const SettingsRecord next = latest;
      pending = false;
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
  {
    std::lock_guard lock(state_->mutex);
    state_->latest = SettingsRecord{loaded.settings, loaded.phone_page};
  }
  return loaded.settings;
}

void SettingsStore::save(const SoundSettings& settings) {
  change([&](SettingsRecord& record) { record.sound = settings; });
}

PhonePageSettings SettingsStore::phone_page() {
  std::lock_guard lock(state_->mutex);
  return state_->latest.phone_page;
}

void SettingsStore::save_phone_page(const PhonePageSettings& phone_page) {
  change([&](SettingsRecord& record) { record.phone_page = phone_page; });
}

template <class F>
void SettingsStore::change(F&& edit) {
  {
    std::lock_guard lock(state_->mutex);
    edit(state_->latest);
    // Without a file the record still lasts for this run.
    if (!state_->file.ok()) return;
    state_->pending = true;
  }
  state_->saved.notify_one();
}

void SettingsStore::flush() {
  std::unique_lock lock(state_->mutex);
  state_->written.wait(lock, [this] { return !state_->pending && !state_->writing; });
}

}  // namespace kvd
