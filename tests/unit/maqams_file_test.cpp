// The file of the player's own maqams and the store that keeps it: read
// once, a damaged file left alone until a save replaces it, every save
// written whole in one step on the writer's thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/maqams_file.hpp"
#include "app/settings_file.hpp"
#include "app/settings_store.hpp"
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

// The offsets are whole tenths of a cent, so rounding on reading leaves them alone and a maqam
// read back can be compared with ==. A different e_flat makes two maqams differ in more than their
// name.
Maqam maqam_named(const std::string& name, double e_flat = -58) {
  Maqam m;
  m.name = name;
  m.flats = PitchClassSet::of({4, 11});
  m.natural[10] = -10;
  m.flat[4] = e_flat;
  m.flat[11] = -44.5;
  return m;
}

// The JSON text of one record, for building files by hand that the writer would not be asked to
// make.
std::string maqam_line(const std::string& name) { return maqam_json(maqam_named(name)).dump(); }

// folder and file are only paths: nothing is created here, so a test can check that reading leaves
// no folder behind, and a test that puts a file in place has to create the folder first. The order
// of the fields matters, as each path is built from the one before.
struct MaqamsFileTest : ::testing::Test {
  ScratchFolder scratch;
  std::filesystem::path folder = scratch / "korvanda";
  std::filesystem::path file = folder / "maqams.json";
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
};

TEST(MaqamsPath, TheFileLivesBesideTheSettings) {
  const Result<std::filesystem::path> settings = settings_file_path();
  const Result<std::filesystem::path> maqams = maqams_file_path();
  // Whether there is a settings folder depends on the machine the test runs on. Both paths must
  // therefore succeed or fail together, and on failure give the same reason.
  ASSERT_EQ(settings.ok(), maqams.ok());
  if (!settings.ok()) {
    EXPECT_EQ(maqams.failure().description, settings.failure().description);
    return;
  }
  EXPECT_EQ(maqams.value(), settings.value().parent_path() / "maqams.json");
}

TEST_F(MaqamsFileTest, WhatIsWrittenReadsBackInItsOrderAndNothingElseIsLeft) {
  // The last name is split in two literals because a hex escape takes in every hex digit after it,
  // and the "e" that follows would be read as one.
  const OwnMaqams maqams = {maqam_named("Cairo"), maqam_named("Levant", -30),
                            maqam_named("\xC5\x9E"
                                        "ehnaz")};
  // The folder does not exist yet, so the write has to create it.
  const Result<void> written = write_maqams_file(file, maqams);
  ASSERT_TRUE(written.ok()) << written.failure().description;
  EXPECT_THAT(folder_names(folder), ElementsAre("maqams.json"));
  EXPECT_EQ(file_bytes(file), own_maqams_file_text(maqams));
  const LoadedMaqams loaded = read_maqams_file(file);
  EXPECT_EQ(loaded.problem, std::nullopt);
  EXPECT_EQ(loaded.maqams, maqams);
}

TEST_F(MaqamsFileTest, NoFileIsNoMaqamsQuietly) {
  // A missing file is the normal first start: it gives an empty list and no problem, and reading
  // must not create the folder.
  LoadedMaqams loaded = read_maqams_file(file);
  EXPECT_THAT(loaded.maqams, IsEmpty());
  EXPECT_EQ(loaded.problem, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(MaqamsFileTest, ADamagedFileGivesNoMaqamsOneProblemAndStaysAsItIs) {
  // Records "m0" to "m64", with a comma before each but the first. The names differ, so only the
  // count of 65 is at fault.
  std::string sixty_five = R"({"maqams":[)";
  for (int i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + maqam_line("m" + std::to_string(i));
  sixty_five += "]}";
  struct Case {
    std::string bytes;
    const char* why;
  };
  // A name in small letters, "rast", is already taken for a built-in's. In the record with empty
  // rows, the empty flats pass and "natural" is the first fault reported. The last case is good
  // JSON after 1100 KiB of spaces, so its size alone is what refuses it.
  const Case cases[] = {
      {"", "not JSON"},
      {R"({"maqams":[)", "not JSON"},
      {R"({"maqams":3})", "no list of maqams"},
      {R"([])", "no list of maqams"},
      {R"({"maqams":[)" + maqam_line("rast") + "]}", "maqam 1 has a built-in's name"},
      {R"({"maqams":[)" + maqam_line("A") + "," + maqam_line("A") + "]}",
       "the name A is there twice"},
      {R"({"maqams":[{"name":"B","flats":[],"natural":[],"flat":[]}]})",
       "maqam 1: natural is not 12 numbers from -100 to 100"},
      {sixty_five, "more than 64 maqams"},
      {std::string(1100 * 1024, ' ') + R"({"maqams":[]})", "far too large"},
  };
  std::filesystem::create_directories(folder);
  for (const Case& c : cases) {
    put_file(file, c.bytes);
    const LoadedMaqams loaded = read_maqams_file(file);
    EXPECT_THAT(loaded.maqams, IsEmpty()) << c.why;
    ASSERT_TRUE(loaded.problem.has_value()) << c.why;
    // The whole sentence is compared, since the store logs this same text for the player.
    EXPECT_EQ(*loaded.problem, "maqams file " + path_to_utf8(file) + " is damaged (" + c.why +
                                   ") - starting without your own maqams; saving one replaces "
                                   "the file");
    // Reading must leave the damaged bytes as they are, so the player can still rescue something
    // from them until a save.
    EXPECT_EQ(file_bytes(file), c.bytes) << c.why;
    EXPECT_THAT(folder_names(folder), ElementsAre("maqams.json"));
  }
}

TEST_F(MaqamsFileTest, AFolderInThePlaceOfTheFileIsAProblem) {
  // This makes a folder at the file's own path, parents included. The problem then says it is not
  // a file, without calling it damaged.
  std::filesystem::create_directories(file);
  const LoadedMaqams loaded = read_maqams_file(file);
  EXPECT_THAT(loaded.maqams, IsEmpty());
  EXPECT_EQ(loaded.problem, "maqams file " + path_to_utf8(file) +
                                " is not a file - starting without your own maqams; saving one "
                                "replaces the file");
}

// A write goes to a new file that takes the old one's place in one step:
// the folder never holds a half-written file, and other files stay.
TEST_F(MaqamsFileTest, WritingReplacesTheOldFileInOneStep) {
  std::filesystem::create_directories(folder);
  put_file(file, "damaged, until the next save");
  put_file(folder / "settings.json", R"({"output_mode":"mpe","flat_cents":40})");
  // The first write replaces a damaged file, the next a good one. The empty list is written as a
  // file too and does not remove it, so the folder shows the same two names after each round.
  for (const OwnMaqams& maqams : {OwnMaqams{maqam_named("Cairo")}, OwnMaqams{},
                                  OwnMaqams{maqam_named("x"), maqam_named("y")}}) {
    const Result<void> written = write_maqams_file(file, maqams);
    ASSERT_TRUE(written.ok()) << written.failure().description;
    EXPECT_EQ(read_maqams_file(file).maqams, maqams);
    EXPECT_THAT(folder_names(folder), ElementsAre("maqams.json", "settings.json"));
  }
  EXPECT_EQ(file_bytes(folder / "settings.json"), R"({"output_mode":"mpe","flat_cents":40})");
}

// --- The store -----------------------------------------------------------------

// The store is the settings' (KeptStore): its writer is tested there. Here,
// what it does with this file.
TEST_F(MaqamsFileTest, TheStoreLoadsTheFileOrNoneWithoutALine) {
  {
    // This store ends with its scope, before the folder is checked, so the check also covers
    // anything written as the store shuts down.
    MaqamStore store(file);
    EXPECT_THAT(store.load(log), IsEmpty());
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_TRUE(write_maqams_file(file, {maqam_named("Cairo"), maqam_named("Levant")}).ok());
  MaqamStore store(file);
  // The extra parentheses keep the macro from taking the comma between the braces as the start of
  // another argument.
  EXPECT_EQ(store.load(log), (OwnMaqams{maqam_named("Cairo"), maqam_named("Levant")}));
  EXPECT_THAT(log->lines(), IsEmpty());
}

TEST_F(MaqamsFileTest, ADamagedFileIsOneLineAndStaysUntilASaveReplacesIt) {
  std::filesystem::create_directories(folder);
  put_file(file, "{broken");
  MaqamStore store(file);
  EXPECT_THAT(store.load(log), IsEmpty());
  EXPECT_THAT(log->lines(), ElementsAre(*read_maqams_file(file).problem));
  // Nothing has been saved, so this flush must write nothing. Were the empty list from load()
  // treated as a save, the damaged file would be lost here.
  store.flush();
  EXPECT_EQ(file_bytes(file), "{broken");
  store.save({maqam_named("Cairo")});
  // Saves are written on the writer's thread, so the file is looked at only after flush().
  store.flush();
  EXPECT_EQ(file_bytes(file), own_maqams_file_text({maqam_named("Cairo")}));
  EXPECT_THAT(folder_names(folder), ElementsAre("maqams.json"));
  EXPECT_EQ(log->lines().size(), 1u);
}

TEST_F(MaqamsFileTest, AFailedWriteIsOneLineAndTheNextStillWrites) {
  bool fail = true;
  // The store takes its write function as an argument, which lets the test fail a write without a
  // full disk. The lambda holds fail by reference, so fail is declared before the store and
  // changed only after a flush, when no write is under way.
  MaqamStore store(file, [&](const std::filesystem::path& path, const OwnMaqams& maqams) {
    return fail ? Result<void>(Failure{"the disk is full"}) : write_maqams_file(path, maqams);
  });
  (void)store.load(log);
  store.save({maqam_named("a")});
  store.flush();
  EXPECT_THAT(log->lines(), ElementsAre("cannot save your maqams to " + path_to_utf8(file) +
                                        ": the disk is full"));
  fail = false;
  store.save({maqam_named("b")});
  store.flush();
  // Still one line: a write that succeeds logs nothing, and the earlier failure is not told again.
  EXPECT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(read_maqams_file(file).maqams, OwnMaqams{maqam_named("b")});
}

TEST_F(MaqamsFileTest, WithNoPlaceForAFileTheMaqamsLastForTheRun) {
  int writes = 0;
  // The store is given a Failure where a path would be. load() turns its text into a single line
  // and gives an empty list.
  MaqamStore store(Failure{"neither XDG_CONFIG_HOME nor HOME names a folder"},
                   [&](const std::filesystem::path&, const OwnMaqams&) {
                     ++writes;
                     return Result<void>();
                   });
  EXPECT_THAT(store.load(log), IsEmpty());
  EXPECT_THAT(log->lines(),
              ElementsAre("no place for a maqams file (neither XDG_CONFIG_HOME nor HOME names a "
                          "folder) - your maqams last for this run only"));
  store.save({maqam_named("a")});
  store.flush();
  // The save is accepted, but with no path the write function is never called, even by flush().
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace kvd
