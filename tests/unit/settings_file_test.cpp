/*
 * Tests the settings from the choice of a path, through parsing and writing the JSON record, to
 * the store that saves in the background. The path and record tests need no folder; the file tests
 * each get a scratch folder, and the store tests add a recording log and a write function that can
 * be held or made to fail. Settings usually make a round trip: they are written, then read back as
 * bytes or through read_settings_file. Because save hands its work to another thread, a store test
 * calls flush, or lets the store go out of scope, before it looks at the outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/settings_file.hpp"
#include "app/settings_store.hpp"
#include "base/environment.hpp"
#include "recording_log.hpp"
#include "scratch_folder.hpp"

namespace kvd {
namespace {

using ::testing::ElementsAre;
using testing::file_bytes;
using testing::folder_names;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::put_file;
using testing::RecordingLog;
using testing::ScratchFolder;

// Taken from SoundSettings itself, so the tests that expect the defaults need no edit when a
// default changes.
constexpr SoundSettings DEFAULTS{};

// Builds a lookup over a fixed map in place of the process's environment. The map is moved into
// the closure, so the lookup owns its values. A name that is not in the map gives nullopt, while a
// name set to an empty string gives that empty string; the path tests have cases for both.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Failure messages show settings in their JSON form.
std::string describe(const SoundSettings& s) { return settings_json(s); }

// --- Where the file is -----------------------------------------------------

struct PathCase {
  std::map<std::string, std::string> environment;
  const char* expected;  // nullptr: no place for the file
};

// Both variables must be absolute to count: XDG_CONFIG_HOME=cfg falls through to HOME, and with
// HOME=lina as well there is no path. Trailing slashes are dropped before the rest is joined on,
// so /srv/cfg// gives a single slash and HOME=/ gives /.config and not //.config. APPDATA is no
// fallback here.
TEST(SettingsPath, LinuxTakesXdgConfigHomeThenHome) {
  const PathCase cases[] = {
      {{{"XDG_CONFIG_HOME", "/srv/cfg"}, {"HOME", "/home/lina"}},
       "/srv/cfg/korvanda/settings.json"},
      {{{"XDG_CONFIG_HOME", "/srv/cfg//"}, {"HOME", "/home/lina"}},
       "/srv/cfg/korvanda/settings.json"},
      {{{"XDG_CONFIG_HOME", "/srv/cfg"}}, "/srv/cfg/korvanda/settings.json"},
      {{{"HOME", "/home/lina"}}, "/home/lina/.config/korvanda/settings.json"},
      {{{"HOME", "/home/lina/"}}, "/home/lina/.config/korvanda/settings.json"},
      {{{"HOME", "/"}}, "/.config/korvanda/settings.json"},
      // Empty or relative: not a folder to rely on, so HOME counts.
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/lina"}},
       "/home/lina/.config/korvanda/settings.json"},
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/lina"}},
       "/home/lina/.config/korvanda/settings.json"},
      {{}, nullptr},
      {{{"HOME", ""}}, nullptr},
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "lina"}}, nullptr},
      {{{"APPDATA", "C:\\Users\\lina\\AppData\\Roaming"}}, nullptr},
  };
  for (const PathCase& c : cases) {
    const Result<std::string> path = xdg_settings_path(environment_of(c.environment));
    if (c.expected == nullptr) {
      // The streamed part is evaluated only when the assertion fails, which is just when the
      // result does hold a value. The success branch below uses failure() in the same way.
      ASSERT_FALSE(path.ok()) << path.value();
      EXPECT_THAT(path.failure().description, HasSubstr("XDG_CONFIG_HOME"));
      EXPECT_THAT(path.failure().description, HasSubstr("HOME"));
    } else {
      ASSERT_TRUE(path.ok()) << path.failure().description;
      EXPECT_EQ(path.value(), c.expected);
    }
  }
}

// The lookup is passed in and the path is a plain string, so this table runs on Linux too. A
// trailing backslash is not doubled, and HOME and XDG_CONFIG_HOME are no fallback. The literal
// with the non-ASCII name is split because a hex escape runs on through all hex digits after it:
// unsplit, \x87 would take in the e of "elik".
TEST(SettingsPath, WindowsTakesAppData) {
  const PathCase cases[] = {
      {{{"APPDATA", "C:\\Users\\lina\\AppData\\Roaming"}},
       "C:\\Users\\lina\\AppData\\Roaming\\Korvanda\\settings.json"},
      {{{"APPDATA", "C:\\Users\\lina\\AppData\\Roaming\\"}, {"HOME", "/home/lina"}},
       "C:\\Users\\lina\\AppData\\Roaming\\Korvanda\\settings.json"},
      {{{"APPDATA",
         "D:\\Profile\\Lina \xC3\x87"
         "elik"}},
       "D:\\Profile\\Lina \xC3\x87"
       "elik\\Korvanda\\settings.json"},
      {{}, nullptr},
      {{{"APPDATA", ""}}, nullptr},
      {{{"HOME", "/home/lina"}, {"XDG_CONFIG_HOME", "/srv/cfg"}}, nullptr},
  };
  for (const PathCase& c : cases) {
    const Result<std::string> path = appdata_settings_path(environment_of(c.environment));
    if (c.expected == nullptr) {
      ASSERT_FALSE(path.ok()) << path.value();
      EXPECT_THAT(path.failure().description, HasSubstr("APPDATA"));
    } else {
      ASSERT_TRUE(path.ok()) << path.failure().description;
      EXPECT_EQ(path.value(), c.expected);
    }
  }
}

#ifdef _WIN32
// Under Wine: the program's own choice, from the process's environment.
TEST(SettingsPath, TheWindowsProgramUsesItsRoamingAppDataFolder) {
  const std::optional<std::string> appdata = environment_variable("APPDATA");
  // Stops the test before the dereference below when there is no APPDATA to compare with.
  ASSERT_TRUE(appdata && !appdata->empty());
  const Result<std::filesystem::path> path = settings_file_path();
  ASSERT_TRUE(path.ok()) << path.failure().description;
  EXPECT_EQ(path_to_utf8(path.value()), *appdata + "\\Korvanda\\settings.json");
  EXPECT_TRUE(path.value().is_absolute());
  EXPECT_EQ(path.value().filename(), "settings.json");
  EXPECT_EQ(path.value().parent_path().filename(), "Korvanda");
}
#endif

// --- The record ------------------------------------------------------------

TEST(SettingsRecord, ParsesOnlyTheWholeValidRecord) {
  struct Good {
    const char* text;
    SoundSettings expected;
  };
  // The cents 1 and 99 are the two ends of the accepted range. The other cases show that white
  // space and key order do not matter, and that a UTF-8 byte order mark (EF BB BF) before the
  // object is passed over.
  const Good good[] = {
      {R"({"output_mode":"single","flat_cents":50})", {OutputMode::Single, 50}},
      {R"({"output_mode":"mpe","flat_cents":1})", {OutputMode::Mpe, 1}},
      {R"({"output_mode":"mts","flat_cents":99})", {OutputMode::Mts, 99}},
      {" {\n  \"flat_cents\" : 33,\n  \"output_mode\" : \"mpe\"\n}\n", {OutputMode::Mpe, 33}},
      // Keys a later version may add are passed over.
      {R"({"output_mode":"mts","flat_cents":40,"theme":"dark"})", {OutputMode::Mts, 40}},
      {"\xEF\xBB\xBF{\"output_mode\":\"single\",\"flat_cents\":7}", {OutputMode::Single, 7}},
  };
  for (const Good& g : good) {
    const Result<SoundSettings> parsed = parse_settings(g.text);
    ASSERT_TRUE(parsed.ok()) << g.text << ": " << parsed.failure().description;
    EXPECT_EQ(parsed.value(), g.expected) << g.text;
  }

  struct Bad {
    const char* text;
    const char* why;
  };
  // The text in why must appear in the failure, so each case also pins down what was refused: the
  // syntax, the outer type or one key. 50.0 and 5e1 equal 50 but are refused because they are not
  // written as integers. 4294967346 would turn into 50 if it were cut to 32 bits, so the range has
  // to be checked on the wide value.
  const Bad bad[] = {
      {"", "not JSON"},
      {"output_mode=mpe", "not JSON"},
      {R"({"output_mode":"mpe","flat_cents":40)", "not JSON"},
      {R"({"output_mode":"mpe","flat_cents":40}{})", "not JSON"},
      {"{\"output_mode\":\"mp\xFF\",\"flat_cents\":40}", "not JSON"},
      {"[]", "not a JSON object"},
      {"null", "not a JSON object"},
      {"50", "not a JSON object"},
      {R"("single")", "not a JSON object"},
      {R"({"flat_cents":40})", "output_mode"},
      {R"({"output_mode":"MPE","flat_cents":40})", "output_mode"},
      {R"({"output_mode":"mpe ","flat_cents":40})", "output_mode"},
      {R"({"output_mode":"","flat_cents":40})", "output_mode"},
      {R"({"output_mode":1,"flat_cents":40})", "output_mode"},
      {R"({"output_mode":null,"flat_cents":40})", "output_mode"},
      {R"({"output_mode":["mpe"],"flat_cents":40})", "output_mode"},
      {R"({"output_mode":"mpe"})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":0})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":100})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":-50})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":50.0})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":5e1})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":"50"})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":true})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":null})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":18446744073709551615})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":-9223372036854775808})", "flat_cents"},
      {R"({"output_mode":"mpe","flat_cents":4294967346})", "flat_cents"},  // 2^32 + 50
  };
  for (const Bad& b : bad) {
    const Result<SoundSettings> parsed = parse_settings(b.text);
    ASSERT_FALSE(parsed.ok()) << b.text << " read as " << describe(parsed.value());
    EXPECT_THAT(parsed.failure().description, HasSubstr(b.why)) << b.text;
  }
}

TEST(SettingsRecord, WhatIsWrittenReadsBack) {
  // Three modes by four cents values, the ends of the range among them, go through settings_json
  // and back through parse_settings. The comparison is with the input and not with literal text,
  // so it holds for any format that both functions agree on.
  for (const OutputMode mode : {OutputMode::Single, OutputMode::Mpe, OutputMode::Mts}) {
    for (const int cents : {FLAT_CENTS_MIN, 17, FLAT_CENTS_DEFAULT, FLAT_CENTS_MAX}) {
      const SoundSettings settings{mode, cents};
      const Result<SoundSettings> parsed = parse_settings(settings_json(settings));
      ASSERT_TRUE(parsed.ok()) << describe(settings);
      EXPECT_EQ(parsed.value(), settings);
    }
  }
}

// The two overrides are independent: one for the mode alone keeps the saved 30, and one for the
// cents alone keeps Mts. Empty braces override nothing.
TEST(SettingsOverridesTest, EachGivenValueReplacesTheFilesAndNoOther) {
  const SoundSettings saved{OutputMode::Mts, 30};
  EXPECT_EQ(with_overrides(saved, {}), saved);
  EXPECT_EQ(with_overrides(saved, {OutputMode::Mpe, std::nullopt}),
            (SoundSettings{OutputMode::Mpe, 30}));
  EXPECT_EQ(with_overrides(saved, {std::nullopt, 64}), (SoundSettings{OutputMode::Mts, 64}));
  EXPECT_EQ(with_overrides(saved, {OutputMode::Single, 1}), (SoundSettings{OutputMode::Single, 1}));
}

// --- Reading and writing the file ------------------------------------------

struct SettingsFileTest : ::testing::Test {
  // Must stay first: members are initialised in the order of their declaration, and the two paths
  // below are built from this one. GoogleTest makes a new fixture for each test, so no test sees
  // another's files.
  ScratchFolder scratch;
  // Only a path. Neither the folder nor the file exists until a test makes it, and the tests for
  // missing files and for making folders depend on that.
  std::filesystem::path folder = scratch / "korvanda";
  std::filesystem::path file = folder / "settings.json";
};

TEST_F(SettingsFileTest, AMissingFileOrFolderGivesTheDefaultsQuietly) {
  LoadedSettings loaded = read_settings_file(file);
  EXPECT_EQ(loaded.settings, DEFAULTS);
  EXPECT_EQ(loaded.problem, std::nullopt);

  std::filesystem::create_directories(folder);
  loaded = read_settings_file(file);
  EXPECT_EQ(loaded.settings, DEFAULTS);
  EXPECT_EQ(loaded.problem, std::nullopt);
  // Reading must not create the file it did not find.
  EXPECT_THAT(folder_names(folder), IsEmpty());
}

TEST_F(SettingsFileTest, AGoodFileGivesItsSettings) {
  std::filesystem::create_directories(folder);
  put_file(file, R"({"output_mode":"mts","flat_cents":35})");
  const LoadedSettings loaded = read_settings_file(file);
  EXPECT_EQ(loaded.settings, (SoundSettings{OutputMode::Mts, 35}));
  EXPECT_EQ(loaded.problem, std::nullopt);
}

TEST_F(SettingsFileTest, ADamagedFileGivesTheDefaultsOneProblemAndStaysAsItIs) {
  // Blanks before a JSON value are allowed, so the record behind these 70 KiB is valid and only
  // its size can be the reason to refuse it.
  const std::string far_too_large =
      std::string(70 * 1024, ' ') + R"({"output_mode":"mpe","flat_cents":40})";
  const std::string damaged[] = {
      "",
      "{\"output_mode\":\"mpe\",",
      std::string("\0\0\0\0", 4),
      R"({"output_mode":"poly","flat_cents":40})",
      R"({"output_mode":"mpe","flat_cents":0})",
      R"({"output_mode":"mpe","flat_cents":120})",
      R"({"output_mode":"mpe","flat_cents":"40"})",
      R"({"output_mode":"mpe","flat_cents":40.5})",
      R"(["mpe",40])",
      far_too_large,
  };
  std::filesystem::create_directories(folder);
  for (const std::string& bytes : damaged) {
    put_file(file, bytes);
    const LoadedSettings loaded = read_settings_file(file);
    // The message is cut to 60 bytes, as far_too_large would otherwise flood the output.
    EXPECT_EQ(loaded.settings, DEFAULTS) << bytes.substr(0, 60);
    ASSERT_TRUE(loaded.problem.has_value()) << bytes.substr(0, 60);
    EXPECT_THAT(*loaded.problem,
                HasSubstr("settings file " + path_to_utf8(file) + " is damaged ("));
    EXPECT_THAT(*loaded.problem, HasSubstr(" - using the default settings"));
    // The same bytes and a single name in the folder show that reading neither repairs the file,
    // nor moves it aside, nor leaves a copy.
    EXPECT_EQ(file_bytes(file), bytes);
    EXPECT_THAT(folder_names(folder), ElementsAre("settings.json"));
  }
}

TEST_F(SettingsFileTest, AFolderInThePlaceOfTheFileIsAProblem) {
  // This makes a folder that is itself named settings.json. It is told apart from damage: the
  // message has its own wording and no reason in brackets.
  std::filesystem::create_directories(file);
  const LoadedSettings loaded = read_settings_file(file);
  EXPECT_EQ(loaded.settings, DEFAULTS);
  ASSERT_TRUE(loaded.problem.has_value());
  EXPECT_EQ(*loaded.problem,
            "settings file " + path_to_utf8(file) + " is not a file - using the default settings");
}

TEST_F(SettingsFileTest, WritingMakesTheFoldersAndLeavesOnlyTheRecord) {
  // None of the three parent folders exists yet, so the write has to make the whole chain.
  const std::filesystem::path deep = scratch / "a" / "b" / "korvanda" / "settings.json";
  const SoundSettings settings{OutputMode::Mpe, 42};
  const Result<void> written = write_settings_file(deep, settings);
  ASSERT_TRUE(written.ok()) << written.failure().description;
  EXPECT_EQ(file_bytes(deep), R"({"output_mode":"mpe","flat_cents":42})");
  EXPECT_THAT(folder_names(deep.parent_path()), ElementsAre("settings.json"));
  EXPECT_EQ(read_settings_file(deep).settings, settings);
}

// Windows: MoveFileExW replaces the old file; Linux: rename does.
TEST_F(SettingsFileTest, WritingReplacesTheOldFileInOneStep) {
  std::filesystem::create_directories(folder);
  // The old content is not JSON, which shows that a write does not need to understand what it
  // replaces.
  put_file(file, "damaged, until the next change");
  put_file(folder / "notes.txt", "the user's own");
  for (const SoundSettings& settings :
       {SoundSettings{OutputMode::Mts, 1}, SoundSettings{OutputMode::Single, 99},
        SoundSettings{OutputMode::Mpe, 50}}) {
    const Result<void> written = write_settings_file(file, settings);
    ASSERT_TRUE(written.ok()) << written.failure().description;
    EXPECT_EQ(file_bytes(file), settings_json(settings));
    // Checked after each write, so a temporary file left by any one of them would show up as a
    // third name.
    EXPECT_THAT(folder_names(folder), ElementsAre("notes.txt", "settings.json"));
  }
  EXPECT_EQ(file_bytes(folder / "notes.txt"), "the user's own");
}

TEST_F(SettingsFileTest, FailedWritesSayWhyAndLeaveNoStrayFile) {
  // A file where the folder should be; a folder where the file should be.
  put_file(scratch / "korvanda", "not a folder");
  Result<void> written = write_settings_file(file, {OutputMode::Mpe, 40});
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.failure().description, HasSubstr("its folder cannot be made"));
  EXPECT_EQ(file_bytes(scratch / "korvanda"), "not a folder");

  const std::filesystem::path taken = scratch / "taken" / "settings.json";
  std::filesystem::create_directories(taken);
  written = write_settings_file(taken, {OutputMode::Mpe, 40});
  ASSERT_FALSE(written.ok());
  // This failure comes late, when the new file is to be moved over a folder. The names checked
  // next therefore show that the new file was cleared away after the move failed.
  EXPECT_THAT(written.failure().description, HasSubstr("the new file cannot take its place"));
  EXPECT_THAT(folder_names(taken.parent_path()), ElementsAre("settings.json"));
  EXPECT_TRUE(std::filesystem::is_directory(taken));
}

TEST_F(SettingsFileTest, FoldersWithNamesBeyondAsciiWork) {
  const std::filesystem::path named =
      scratch / path_from_utf8("M\xC3\xBCzik ayarlar\xC4\xB1 \xE2\x99\xAD") / "settings.json";
  // The name holds two-byte and three-byte UTF-8 sequences. It is converted to a path and back
  // before any file is touched, so a conversion that loses something fails here and not later as a
  // puzzling file error.
  EXPECT_EQ(path_to_utf8(named.parent_path().filename()),
            "M\xC3\xBCzik ayarlar\xC4\xB1 \xE2\x99\xAD");
  const SoundSettings settings{OutputMode::Mts, 25};
  const Result<void> written = write_settings_file(named, settings);
  ASSERT_TRUE(written.ok()) << written.failure().description;
  EXPECT_EQ(read_settings_file(named).settings, settings);
  EXPECT_THAT(folder_names(named.parent_path()), ElementsAre("settings.json"));
}

// --- The phone page's part of the file -------------------------------------

constexpr const char* KEY = "0123456789abcdef0123456789abcdef";

TEST_F(SettingsFileTest, ThePhonePageIsReadLenientlyBesideTheSoundSettings) {
  struct Case {
    const char* bytes;
    PhonePageSettings expected;
  };
  // A key of 32 lower-case hex digits is taken; the short one, the upper-case one and the number 7
  // are dropped. The switch must be a JSON boolean, so "yes" and 1 read as off. The two are judged
  // apart: the last case stays on although its key is dropped.
  const Case cases[] = {
      // A file from before the phone page: off, no key.
      {R"({"output_mode":"mpe","flat_cents":40})", {false, ""}},
      {R"({"output_mode":"mpe","flat_cents":40,"phone_page":true,"phone_key":"0123456789abcdef0123456789abcdef"})",
       {true, KEY}},
      {R"({"output_mode":"mpe","flat_cents":40,"phone_page":false,"phone_key":"0123456789abcdef0123456789abcdef"})",
       {false, KEY}},
      // Odd values count as none, and the sound settings still hold.
      {R"({"output_mode":"mpe","flat_cents":40,"phone_page":"yes","phone_key":"0123"})",
       {false, ""}},
      {R"({"output_mode":"mpe","flat_cents":40,"phone_page":1,"phone_key":"0123456789ABCDEF0123456789ABCDEF"})",
       {false, ""}},
      {R"({"output_mode":"mpe","flat_cents":40,"phone_page":true,"phone_key":7})", {true, ""}},
  };
  std::filesystem::create_directories(folder);
  for (const Case& c : cases) {
    put_file(file, c.bytes);
    const LoadedSettings loaded = read_settings_file(file);
    // A bad output_mode or flat_cents costs the whole record and sets problem; a bad phone value
    // does neither.
    EXPECT_EQ(loaded.problem, std::nullopt) << c.bytes;
    EXPECT_EQ(loaded.settings, (SoundSettings{OutputMode::Mpe, 40})) << c.bytes;
    EXPECT_EQ(loaded.phone_page, c.expected) << c.bytes;
  }
}

TEST_F(SettingsFileTest, TheRecordKeepsThePhonePageOnlyOnceItHasOne) {
  struct Case {
    PhonePageSettings phone_page;
    const char* expected;
  };
  // With the page off and no key, the record has neither phone entry and looks like one from
  // before the phone page. With a key, both entries are written even when the page is off, so
  // switching it off does not lose the key.
  const Case cases[] = {
      {{false, ""}, R"({"output_mode":"mts","flat_cents":30})"},
      {{true, KEY},
       R"({"output_mode":"mts","flat_cents":30,"phone_page":true,"phone_key":"0123456789abcdef0123456789abcdef"})"},
      {{false, KEY},
       R"({"output_mode":"mts","flat_cents":30,"phone_page":false,"phone_key":"0123456789abcdef0123456789abcdef"})"},
  };
  for (const Case& c : cases) {
    const SettingsRecord record{{OutputMode::Mts, 30}, c.phone_page};
    // The folder has not been made at this point; the first write makes it, and the later ones
    // replace the file.
    const Result<void> written = write_settings_record(file, record);
    ASSERT_TRUE(written.ok()) << written.failure().description;
    EXPECT_EQ(file_bytes(file), c.expected);
    const LoadedSettings loaded = read_settings_file(file);
    EXPECT_EQ(loaded.settings, record.sound);
    EXPECT_EQ(loaded.phone_page, record.phone_page);
  }
}

#ifndef _WIN32
TEST_F(SettingsFileTest, OnlyItsOwnerMayReadTheFile) {
  const Result<void> written = write_settings_record(file, {{}, {true, KEY}});
  ASSERT_TRUE(written.ok()) << written.failure().description;
  // The record holds the phone key, so group and others must get nothing. perms::all covers the
  // nine read, write and execute bits, and exactly two of them may be set.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
#endif

// --- The store -------------------------------------------------------------

// A write that records what it was given and where it ran, and can be held
// at its start until the test lets it go.
class HeldWrites {
 public:
  // The returned function captures this, so the HeldWrites object must outlive the store that
  // calls it. As a fixture member it does, because the stores are locals of the test bodies.
  SettingsStore::WriteFn write() {
    return [this](const std::filesystem::path& file, const SettingsRecord& record) {
      std::unique_lock lock(mutex_);
      written_.push_back(record.sound);
      records_.push_back(record);
      threads_.push_back(std::this_thread::get_id());
      // Counted and announced before the wait below, so that wait_for_start can return while this
      // write is held. Counted after the wait, the writer would wait for release and the test for
      // the start, and neither would go on.
      ++started_;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets the test call release and the getters meanwhile.
      // When nothing is held, the condition is true at once and the write runs straight through.
      changed_.wait(lock, [this] { return !held_; });
      // The mutex is held again here and through the real write, so a getter called during that
      // write returns only once it is done. A write that is made to fail has already been recorded
      // above but leaves the file alone.
      return fail_ ? Result<void>(Failure{"the disk is full"})
                   : write_settings_record(file, record);
    };
  }
  // Has to come before the save it is meant to stop; a write that is past its wait runs to its
  // end.
  void hold() {
    set([this] { held_ = true; });
  }
  void release() {
    set([this] { held_ = false; });
  }
  void fail(bool f) {
    set([this, f] { fail_ = f; });
  }
  // Here n counts the starts since the object was made, not since the last call, so a second wait
  // needs a higher number.
  void wait_for_start(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, n] { return started_ >= n; });
  }
  // Gives a copy made under the lock, because the store's thread may add to the vector at any
  // moment. The two getters below do the same.
  std::vector<SoundSettings> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::vector<SettingsRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  // The change is made under the lock; otherwise a waiter could test its condition just before the
  // change, miss the notification and sleep on. The lock is let go before the notification, so the
  // woken thread can take it at once.
  template <class F>
  void set(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  // Guards all the fields below except changed_, as the store's thread and the test's thread both
  // use them.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SoundSettings> written_;
  std::vector<SettingsRecord> records_;
  std::vector<std::thread::id> threads_;
  int started_ = 0;
  bool held_ = false;
  bool fail_ = false;
};

struct SettingsStoreTest : SettingsFileTest {
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  HeldWrites writes;
};

TEST_F(SettingsStoreTest, LoadingLogsOnlyAFileThatCannotBeUsedAndWritesNothing) {
  struct Case {
    std::optional<std::string> bytes;  // nullopt: no file
    SoundSettings expected;
    bool logged;
  };
  const Case cases[] = {
      {std::nullopt, DEFAULTS, false},
      {R"({"output_mode":"mpe","flat_cents":20})", {OutputMode::Mpe, 20}, false},
      {"{broken", DEFAULTS, true},
      {R"({"output_mode":"mpe","flat_cents":0})", DEFAULTS, true},
  };
  for (const Case& c : cases) {
    // Clears away the last case's file, so that the case without bytes starts with no folder at
    // all.
    std::filesystem::remove_all(folder);
    if (c.bytes) {
      std::filesystem::create_directories(folder);
      put_file(file, *c.bytes);
    }
    // A new log for each case keeps the line count to that case alone.
    auto case_log = std::make_shared<RecordingLog>();
    {
      SettingsStore store(file, writes.write());
      EXPECT_EQ(store.load(case_log), c.expected);
    }  // the store is gone: anything it was to write is written
    // The recorder is shared by the cases, so an empty list means that no load up to here has
    // caused a write.
    EXPECT_THAT(writes.written(), IsEmpty());
    if (c.logged) {
      ASSERT_EQ(case_log->lines().size(), 1u) << *c.bytes;
      // The file is unchanged, so reading it again gives the same problem text; the logged line
      // must be exactly that text.
      EXPECT_EQ(case_log->lines()[0], read_settings_file(file).problem);
    } else {
      EXPECT_THAT(case_log->lines(), IsEmpty());
    }
    if (c.bytes) {
      EXPECT_EQ(file_bytes(file), *c.bytes);
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder));
    }
  }
}

TEST_F(SettingsStoreTest, SavesAreWrittenOnTheWritersThreadLatestFirst) {
  SettingsStore store(file, writes.write());
  (void)store.load(log);
  writes.hold();
  store.save({OutputMode::Mpe, 50});
  // Makes sure that {Mpe, 50} has been taken up by the writer. Without this wait, a later save
  // could replace it before its write began, and the expected first entry would be missing.
  writes.wait_for_start(1);
  // The first write is held on the disk; save still returns at once, and of
  // the settings saved meanwhile only the latest is written next.
  store.save({OutputMode::Mts, 50});
  store.save({OutputMode::Mts, 10});
  store.save({OutputMode::Single, 77});
  // Must come before flush, which waits for the outstanding writes and would not return while the
  // first one is held.
  writes.release();
  store.flush();
  // Four saves give two writes: {Mts, 50} and {Mts, 10} were each replaced while they waited, and
  // {Single, 77} was left.
  EXPECT_THAT(writes.written(), ElementsAre(SoundSettings{OutputMode::Mpe, 50},
                                            SoundSettings{OutputMode::Single, 77}));
  for (const std::thread::id id : writes.threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(file_bytes(file), R"({"output_mode":"single","flat_cents":77})");
  EXPECT_THAT(folder_names(folder), ElementsAre("settings.json"));
  EXPECT_THAT(log->lines(), IsEmpty());
}

TEST_F(SettingsStoreTest, WhatIsSavedLastIsWrittenBeforeTheStoreGoes) {
  {
    SettingsStore store(file, writes.write());
    (void)store.load(log);
    // There is no flush here. Leaving the block destroys the store, and its destructor has to
    // finish this write before the file is read below.
    store.save({OutputMode::Mpe, 61});
  }
  EXPECT_EQ(read_settings_file(file).settings, (SoundSettings{OutputMode::Mpe, 61}));
}

TEST_F(SettingsStoreTest, EachFailedWriteIsOneLogLineAndTheNextStillWrites) {
  SettingsStore store(file, writes.write());
  (void)store.load(log);
  writes.fail(true);
  store.save({OutputMode::Mpe, 50});
  // Each save is flushed on its own, since two saves in a row could be merged into one write and
  // give one log line instead of two.
  store.flush();
  store.save({OutputMode::Mts, 50});
  store.flush();
  EXPECT_THAT(
      log->lines(),
      ElementsAre("cannot save the settings to " + path_to_utf8(file) + ": the disk is full",
                  "cannot save the settings to " + path_to_utf8(file) + ": the disk is full"));
  writes.fail(false);
  store.save({OutputMode::Single, 12});
  store.flush();
  // Still the two lines from before: a write that succeeds is not logged.
  EXPECT_EQ(log->lines().size(), 2u);
  EXPECT_EQ(read_settings_file(file).settings, (SoundSettings{OutputMode::Single, 12}));
}

TEST_F(SettingsStoreTest, ARealFailureIsLoggedWithItsReason) {
  put_file(scratch / "korvanda", "a file where the folder should be");
  // Without a write function the store does its own writing, so the failure below comes from the
  // file system and not from HeldWrites.
  SettingsStore store(file);
  EXPECT_EQ(store.load(log), DEFAULTS);
  // A path that leads through a regular file counts as a missing file when loading, so only the
  // save reports the trouble.
  EXPECT_THAT(log->lines(), IsEmpty());
  store.save({OutputMode::Mpe, 40});
  store.flush();
  ASSERT_EQ(log->lines().size(), 1u);
  // The match ends at the opening bracket and leaves the reason inside it free.
  EXPECT_THAT(log->lines()[0], HasSubstr("cannot save the settings to " + path_to_utf8(file) +
                                         ": its folder cannot be made ("));
}

TEST_F(SettingsStoreTest, WithNoPlaceForAFileTheSettingsLastForTheRun) {
  // Given a Failure in place of a path, the store still works but never calls the write function.
  // The failure's text goes into the line that load logs.
  SettingsStore store(Failure{"neither XDG_CONFIG_HOME nor HOME names a folder"}, writes.write());
  EXPECT_EQ(store.load(log), DEFAULTS);
  EXPECT_THAT(log->lines(),
              ElementsAre("no place for a settings file (neither XDG_CONFIG_HOME nor HOME names a "
                          "folder) - the settings last for this run only"));
  store.save({OutputMode::Mpe, 40});
  // Must return although there is nothing to write. The count below then shows that the save added
  // no second line.
  store.flush();
  EXPECT_THAT(writes.written(), IsEmpty());
  EXPECT_EQ(log->lines().size(), 1u);
}

}  // namespace
}  // namespace kvd

namespace kvd {
namespace {

TEST_F(SettingsStoreTest, ThePhonePageAndTheSoundSettingsAreSavedTogether) {
  std::filesystem::create_directories(folder);
  put_file(
      file,
      R"({"output_mode":"mpe","flat_cents":40,"phone_page":true,"phone_key":"0123456789abcdef0123456789abcdef"})");
  SettingsStore store(file, writes.write());
  EXPECT_EQ(store.load(log), (SoundSettings{OutputMode::Mpe, 40}));
  // The load call returns only the sound settings; the phone page read from the same file is kept
  // in the store and asked for here.
  EXPECT_EQ(store.phone_page(), (PhonePageSettings{true, KEY}));
  // A sound change keeps the phone page, a phone page change the sound.
  store.save({OutputMode::Mts, 22});
  // Keeps the two saves apart as two writes; without it they could be merged into one record.
  store.flush();
  store.save_phone_page({false, "ffffffffffffffffffffffffffffffff"});
  store.flush();
  EXPECT_EQ(store.phone_page(), (PhonePageSettings{false, "ffffffffffffffffffffffffffffffff"}));
  // Each record is complete. The second carries {Mts, 22} from the save before it, so the store
  // builds on its latest state; built on what was loaded, it would hold {Mpe, 40}.
  EXPECT_THAT(writes.records(),
              ElementsAre(SettingsRecord{{OutputMode::Mts, 22}, {true, KEY}},
                          SettingsRecord{{OutputMode::Mts, 22},
                                         {false, "ffffffffffffffffffffffffffffffff"}}));
  const LoadedSettings reread = read_settings_file(file);
  EXPECT_EQ(reread.settings, (SoundSettings{OutputMode::Mts, 22}));
  EXPECT_EQ(reread.phone_page, (PhonePageSettings{false, "ffffffffffffffffffffffffffffffff"}));
}

}  // namespace
}  // namespace kvd
