/*
 * Keeps one record in memory and lets a writer thread carry it to disk. Changes go through
 * change(), which edits the record under the mutex, marks it pending and wakes the writer; the
 * writer copies it and writes with the mutex released. flush() waits on the same two flags the
 * writer sets. Call load() before the first save, because it replaces the record in memory with
 * what the file held.
 */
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
  T latest{};                         // as loaded, with every save since
  bool pending = false;
  bool writing = false;
  std::weak_ptr<LogSink> log;

  // Writes the latest pending record until stopped with nothing pending.
  void write_until_stopped(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    for (;;) {
      // A stop request ends the wait too, but a record still pending is written before the loop
      // returns.
      saved.wait(lock, stop, [this] { return pending; });
      if (!pending) return;
      // Copied so that the slow write runs unlocked. Three saves during one write set pending
      // again and lead to one more write, of the third.
      const T next = latest;
      pending = false;
      // Set in the same locked step that clears pending, so flush() never finds both false with a
      // record in hand.
      writing = true;
      const std::shared_ptr<LogSink> sink = log.lock();
      lock.unlock();
      // The file is known to be there, since change() sets pending only when it is. A failed write
      // is not retried until the next change.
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
  std::lock_guard lock(state_->mutex);
  // Copied first, then moved out to the caller; the other order would leave a moved-from record
  // here.
  state_->latest = read.kept;
  return std::move(read.kept);
}

template <class T>
void KeptStore<T>::save(const T& kept) {
  change([&kept](T& latest) { latest = kept; });
}

template <class T>
T KeptStore<T>::latest() {
  std::lock_guard lock(state_->mutex);
  return state_->latest;
}

template <class T>
void KeptStore<T>::change(const std::function<void(T&)>& edit) {
  {
    std::lock_guard lock(state_->mutex);
    // Runs under the mutex, so edit must not call back into this store: it would deadlock.
    edit(state_->latest);
    // Without a file what it keeps still lasts for this run.
    if (!state_->file.ok()) return;
    state_->pending = true;
  }
  state_->saved.notify_one();
}

template <class T>
void KeptStore<T>::flush() {
  std::unique_lock lock(state_->mutex);
  // Both flags count: pending covers a record not yet picked up, writing the one on its way to
  // disk.
  state_->written.wait(lock, [this] { return !state_->pending && !state_->writing; });
}

// The member definitions are in this file alone, so a store for another T needs its own line here.
template class KeptStore<SettingsRecord>;
template class KeptStore<OwnMaqams>;

SettingsStore::SettingsStore(Result<std::filesystem::path> file, WriteFn write)
    : KeptStore(std::move(file), std::move(write),
                [](const std::filesystem::path& path) {
                  LoadedSettings loaded = read_settings_file(path);
                  return Read{SettingsRecord{loaded.settings, loaded.phone_page},
                              std::move(loaded.problem)};
                },
                {"the settings", "a settings file", "settings writer"}) {}

SoundSettings SettingsStore::load(const std::shared_ptr<LogSink>& log) {
  return KeptStore::load(log).sound;
}

void SettingsStore::save(const SoundSettings& settings) {
  // Only this half is edited, under the lock, so a phone page saved at the same time is not lost.
  change([&settings](SettingsRecord& record) { record.sound = settings; });
}

PhonePageSettings SettingsStore::phone_page() { return latest().phone_page; }

void SettingsStore::save_phone_page(const PhonePageSettings& phone_page) {
  change([&phone_page](SettingsRecord& record) { record.phone_page = phone_page; });
}

MaqamStore::MaqamStore(Result<std::filesystem::path> file, WriteFn write)
    : KeptStore(std::move(file), std::move(write),
                [](const std::filesystem::path& path) {
                  LoadedMaqams loaded = read_maqams_file(path);
                  return Read{std::move(loaded.maqams), std::move(loaded.problem)};
                },
                {"your maqams", "a maqams file", "maqams writer"}) {}

}  // namespace kvd
