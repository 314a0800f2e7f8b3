#include "app/settings_store.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kvd {

// Shared with the writer thread, which may outlive the store by a moment.
struct KeptFile::State {
  State(Result<std::filesystem::path> f, std::string w) : file(std::move(f)), what(std::move(w)) {}

  const Result<std::filesystem::path> file;
  const std::string what;
  std::mutex mutex;
  std::condition_variable_any handed;  // something to write
  std::condition_variable written;     // the writer has nothing left to do
  std::optional<Write> pending;
  bool writing = false;
  std::weak_ptr<LogSink> log;

  // Runs the latest pending write until stopped with nothing pending.
  void write_until_stopped(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    for (;;) {
      handed.wait(lock, stop, [this] { return pending.has_value(); });
      if (!pending) return;
      const Write next = std::move(*pending);
      pending.reset();
      writing = true;
      const std::shared_ptr<LogSink> sink = log.lock();
      lock.unlock();
      const Result<void> outcome = next(file.value());
      if (!outcome.ok() && sink) {
        sink->log_line("cannot save " + what + " to " + path_to_utf8(file.value()) + ": " +
                       outcome.failure().description);
      }
      lock.lock();
      writing = false;
      written.notify_all();
    }
  }
};

KeptFile::KeptFile(Result<std::filesystem::path> file, std::string what, std::string_view thread)
    : state_(std::make_shared<State>(std::move(file), std::move(what))),
      writer_(thread,
              [state = state_](std::stop_token stop) { state->write_until_stopped(stop); }) {}

KeptFile::~KeptFile() { flush(); }

const Result<std::filesystem::path>& KeptFile::file() const { return state_->file; }

void KeptFile::log_to(const std::shared_ptr<LogSink>& log) {
  std::lock_guard lock(state_->mutex);
  state_->log = log;
}

void KeptFile::write(Write write) {
  if (!state_->file.ok()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = std::move(write);
  }
  state_->handed.notify_one();
}

void KeptFile::flush() {
  std::unique_lock lock(state_->mutex);
  state_->written.wait(lock, [this] { return !state_->pending && !state_->writing; });
}

SettingsStore::SettingsStore(Result<std::filesystem::path> file, WriteFn write)
    : write_(std::move(write)), file_(std::move(file), "the settings", "settings writer") {}

SoundSettings SettingsStore::load(const std::shared_ptr<LogSink>& log) {
  file_.log_to(log);
  if (!file_.file().ok()) {
    if (log) {
      log->log_line("no place for a settings file (" + file_.file().failure().description +
                    ") - the settings last for this run only");
    }
    return {};
  }
  const LoadedSettings loaded = read_settings_file(file_.file().value());
  if (loaded.problem && log) log->log_line(*loaded.problem);
  return loaded.settings;
}

void SettingsStore::save(const SoundSettings& settings) {
  file_.write([write = write_, settings](const std::filesystem::path& file) {
    return write(file, settings);
  });
}

void SettingsStore::flush() { file_.flush(); }

MaqamStore::MaqamStore(Result<std::filesystem::path> file, WriteFn write)
    : write_(std::move(write)), file_(std::move(file), "your maqams", "maqams writer") {}

OwnMaqams MaqamStore::load(const std::shared_ptr<LogSink>& log) {
  file_.log_to(log);
  if (!file_.file().ok()) {
    if (log) {
      log->log_line("no place for a maqams file (" + file_.file().failure().description +
                    ") - your maqams last for this run only");
    }
    return {};
  }
  LoadedMaqams loaded = read_maqams_file(file_.file().value());
  if (loaded.problem && log) log->log_line(*loaded.problem);
  return std::move(loaded.maqams);
}

void MaqamStore::save(const OwnMaqams& maqams) {
  file_.write(
      [write = write_, maqams](const std::filesystem::path& file) { return write(file, maqams); });
}

void MaqamStore::flush() { file_.flush(); }

}  // namespace kvd
