#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/settings_file.hpp"
#include "base/detached_thread.hpp"
#include "base/result.hpp"
#include "engine/log_sink.hpp"
#include "engine/sound_settings.hpp"

namespace kvd {

// The settings file as the program uses it: read once at start, written by a
// thread of its own whenever the settings change, so that nobody who changes
// them waits on the disk.
class SettingsStore {
 public:
  // How a record is written; tests put their own in place of the file.
  using WriteFn = std::function<Result<void>(const std::filesystem::path&, const SettingsRecord&)>;

  // file: where the settings are kept, or why the system names no place for
  // them (they then last for this run only and nothing is written).
  explicit SettingsStore(Result<std::filesystem::path> file, WriteFn write = write_settings_record);
  // Writes what is still to be written, then ends the writer.
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Reads the file (read_settings_file) and from here on logs to `log`, held
  // weakly: at once the one line about a file that could not be used (or
  // about there being no place for one), later a line for each failed write.
  SoundSettings load(const std::shared_ptr<LogSink>& log);

  // Hands the settings to the writer and returns at once. Of the settings
  // saved before the writer gets to them only the latest is written.
  void save(const SoundSettings& settings);

  // The phone page as load() read it, or as last saved.
  PhonePageSettings phone_page();
  // Like save(), for the phone page; the sound settings stay as they were.
  void save_phone_page(const PhonePageSettings& phone_page);

  // Waits until everything saved so far has been written (or has failed):
  // for the end of the program, which does not wait for its threads.
  void flush();

 private:
  // Edits the latest record and hands it to the writer.
  template <class F>
  void change(F&& edit);

  struct State;
  std::shared_ptr<State> state_;
  StoppableThread writer_;
};

}  // namespace kvd
