#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/maqams_file.hpp"
#include "app/settings_file.hpp"
#include "base/detached_thread.hpp"
#include "base/result.hpp"
#include "engine/log_sink.hpp"
#include "engine/sound_settings.hpp"

namespace kvd {

// A file the program keeps from one run to the next, as the program uses it:
// read once at start, written by a thread of its own whenever what it keeps
// changes, so that nobody who changes it waits on the disk. T is what the
// file keeps; SettingsStore and MaqamStore below are the two.
template <class T>
class KeptStore {
 public:
  // How a record is written; tests put their own in place of the file.
  using WriteFn = std::function<Result<void>(const std::filesystem::path&, const T&)>;
  // What reading the file gave: what to start with and, when the file was
  // there but could not be used, the one log line that says so.
  struct Read {
    T kept;
    std::optional<std::string> problem;
  };
  using ReadFn = std::function<Read(const std::filesystem::path&)>;
  // How the log speaks of it: "the settings" / "a settings file", and the
  // writer thread's name.
  struct Words {
    std::string_view what;
    std::string_view file;
    std::string_view thread;
  };

  // Writes what is still to be written, then ends the writer.
  ~KeptStore();
  KeptStore(const KeptStore&) = delete;
  KeptStore& operator=(const KeptStore&) = delete;

  // Reads the file and from here on logs to `log`, held weakly: at once the
  // one line about a file that could not be used (or about there being no
  // place for one: "no place for <file> (why) - <what> last for this run
  // only"), later a line for each failed write ("cannot save <what> to
  // <path>: why").
  T load(const std::shared_ptr<LogSink>& log);

  // Hands the record to the writer and returns at once. Of the records
  // saved before the writer gets to them only the latest is written.
  void save(const T& kept);
  // What load() read, with every save since.
  T latest();

  // Waits until everything saved so far has been written (or has failed):
  // for the end of the program, which does not wait for its threads.
  void flush();

 protected:
  // file: where it is kept, or why the system names no place for it (what
  // it keeps then lasts for this run only and nothing is written).
  KeptStore(Result<std::filesystem::path> file, WriteFn write, ReadFn read, Words words);

  // Edits the latest record in place and hands it to the writer: for a file
  // that keeps more than one thing, each changed on its own.
  void change(const std::function<void(T&)>& edit);

 private:
  struct State;
  std::shared_ptr<State> state_;
  StoppableThread writer_;
  const ReadFn read_;
};

// The settings file (settings_file.hpp): the sound settings and the phone
// page, each saved on its own and written together.
class SettingsStore : protected KeptStore<SettingsRecord> {
 public:
  using KeptStore::flush;
  using KeptStore::WriteFn;
  explicit SettingsStore(Result<std::filesystem::path> file, WriteFn write = write_settings_record);

  // Reads the file as KeptStore::load does; the sound settings to start with.
  SoundSettings load(const std::shared_ptr<LogSink>& log);
  void save(const SoundSettings& settings);

  // The phone page as load() read it, or as last saved.
  PhonePageSettings phone_page();
  // Like save(), for the phone page; the sound settings stay as they were.
  void save_phone_page(const PhonePageSettings& phone_page);
};

// The file of the player's own maqams, maqams.json beside the settings
// (maqams_file.hpp). A file that cannot be used gives none, and stays as it
// is until the next save replaces it.
class MaqamStore : public KeptStore<OwnMaqams> {
 public:
  explicit MaqamStore(Result<std::filesystem::path> file, WriteFn write = write_maqams_file);
};

}  // namespace kvd
