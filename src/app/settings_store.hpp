#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/maqams_file.hpp"
#include "app/settings_file.hpp"
#include "base/detached_thread.hpp"
#include "base/result.hpp"
#include "engine/log_sink.hpp"
#include "engine/sound_settings.hpp"

namespace kvd {

// One file the program keeps from one run to the next, as it is written: by
// a thread of its own, so that nobody who changes what it keeps waits on the
// disk. The stores below read their file once at start and hand it what
// changed.
class KeptFile {
 public:
  // How the file is written: a step that is handed its path.
  using Write = std::function<Result<void>(const std::filesystem::path&)>;

  // file: where it is kept, or why the system names no place for it (then
  // nothing is written). `what` names what it keeps in the log ("the
  // settings"); `thread` names the writer's thread.
  KeptFile(Result<std::filesystem::path> file, std::string what, std::string_view thread);
  // Writes what is still to be written, then ends the writer.
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  const Result<std::filesystem::path>& file() const;
  // From here on a failed write is one line to `log`, held weakly:
  // "cannot save <what> to <file>: <why>".
  void log_to(const std::shared_ptr<LogSink>& log);
  // Hands the write to the writer and returns at once. Of the writes handed
  // over before the writer gets to them only the latest runs.
  void write(Write write);
  // Waits until everything handed over so far has been written (or has
  // failed).
  void flush();

 private:
  struct State;
  std::shared_ptr<State> state_;
  StoppableThread writer_;
};

// The settings file as the program uses it.
class SettingsStore {
 public:
  // How a record is written; tests put their own in place of the file.
  using WriteFn = std::function<Result<void>(const std::filesystem::path&, const SoundSettings&)>;

  // file: where the settings are kept, or why the system names no place for
  // them (they then last for this run only and nothing is written).
  explicit SettingsStore(Result<std::filesystem::path> file, WriteFn write = write_settings_file);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Reads the file (read_settings_file) and from here on logs to `log`, held
  // weakly: at once the one line about a file that could not be used (or
  // about there being no place for one), later a line for each failed write.
  SoundSettings load(const std::shared_ptr<LogSink>& log);

  // Hands the settings to the writer and returns at once. Of the settings
  // saved before the writer gets to them only the latest is written.
  void save(const SoundSettings& settings);

  // Waits until everything saved so far has been written (or has failed):
  // for the end of the program, which does not wait for its threads.
  void flush();

 private:
  const WriteFn write_;
  KeptFile file_;
};

// The file of the player's own maqams, maqams.json beside the settings, as
// the program uses it: the same, for the maqams.
class MaqamStore {
 public:
  using WriteFn = std::function<Result<void>(const std::filesystem::path&, const OwnMaqams&)>;

  explicit MaqamStore(Result<std::filesystem::path> file, WriteFn write = write_maqams_file);
  MaqamStore(const MaqamStore&) = delete;
  MaqamStore& operator=(const MaqamStore&) = delete;

  // Reads the file (read_maqams_file); a file that cannot be used gives no
  // maqams and one line, and stays as it is until the next save replaces it.
  OwnMaqams load(const std::shared_ptr<LogSink>& log);
  void save(const OwnMaqams& maqams);
  void flush();

 private:
  const WriteFn write_;
  KeptFile file_;
};

}  // namespace kvd
