#include "app/settings_store.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kvd {

// Shared with the writer thread, which may outlive the store by a moment.
template <class T>
struct KeptStore<T>::State {
  State(Result<std::filesystem::path> f, WriteFn w, Words s)
      : file(std::move(f)), write(std::move(w)), words(s) {}

  const Result<std::filesystem::path> file;
  const WriteFn write;
  const Words words;
  std::mutex mutex;
  std::condition_variable_any saved;  // something to write
  std::condition_variable written;    // the writer has nothing left to do
  std::optional<T> pending;
  bool writing = false;
  std::weak_ptr<LogSink> log;

  // Writes the latest pending record until stopped with nothing pending.
  void write_until_stopped(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    for (;;) {
      saved.wait(lock, stop, [this] { return pending.has_value(); });
      if (!pending) return;
      const T next = std::move(*pending);
      pending.reset();
      writing = true;
      const std::shared_ptr<LogSink> sink = log.lock();
      lock.unlock();
      const Result<void> outcome = write(file.value(), next);
      if (!outcome.ok() && sink) {
        sink->log_line("cannot save " + std::string(words.what) + " to " +
                       path_to_utf8(file.value()) + ": " + outcome.failure().description);
      }
      lock.lock();
      writing = false;
      written.notify_all();
    }
  }
};

template <class T>
KeptStore<T>::KeptStore(Result<std::filesystem::path> file, WriteFn write, ReadFn read, Words words)
    : state_(std::make_shared<State>(std::move(file), std::move(write), words)),
      writer_(words.thread,
              [state = state_](std::stop_token stop) { state->write_until_stopped(stop); }),
      read_(std::move(read)) {}

template <class T>
KeptStore<T>::~KeptStore() {
  flush();
}

template <class T>
T KeptStore<T>::load(const std::shared_ptr<LogSink>& log) {
  {
    std::lock_guard lock(state_->mutex);
    state_->log = log;
  }
  if (!state_->file.ok()) {
    if (log) {
      log->log_line("no place for " + std::string(state_->words.file) + " (" +
                    state_->file.failure().description + ") - " + std::string(state_->words.what) +
                    " last for this run only");
    }
    return {};
  }
  Read read = read_(state_->file.value());
  if (read.problem && log) log->log_line(*read.problem);
  return std::move(read.kept);
}

template <class T>
void KeptStore<T>::save(const T& kept) {
  if (!state_->file.ok()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = kept;
  }
  state_->saved.notify_one();
}

template <class T>
void KeptStore<T>::flush() {
  std::unique_lock lock(state_->mutex);
  state_->written.wait(lock, [this] { return !state_->pending && !state_->writing; });
}

template class KeptStore<SoundSettings>;
template class KeptStore<OwnMaqams>;

SettingsStore::SettingsStore(Result<std::filesystem::path> file, WriteFn write)
    : KeptStore(std::move(file), std::move(write),
                [](const std::filesystem::path& path) {
                  LoadedSettings loaded = read_settings_file(path);
                  return Read{loaded.settings, std::move(loaded.problem)};
                },
                {"the settings", "a settings file", "settings writer"}) {}

MaqamStore::MaqamStore(Result<std::filesystem::path> file, WriteFn write)
    : KeptStore(std::move(file), std::move(write),
                [](const std::filesystem::path& path) {
                  LoadedMaqams loaded = read_maqams_file(path);
                  return Read{std::move(loaded.maqams), std::move(loaded.problem)};
                },
                {"your maqams", "a maqams file", "maqams writer"}) {}

}  // namespace kvd
