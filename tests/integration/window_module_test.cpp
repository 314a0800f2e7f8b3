// Where the program looks for its window module and which files it accepts,
// with stand-in modules (fake_window_module.cpp) copied under the real file
// name into a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/window_module_loader.hpp"

namespace kvd {
namespace {

namespace fs = std::filesystem;

// The order matters as much as the paths: the folder of the program comes first, then lib/korvanda
// under the same prefix, so /opt/kv/bin leads to /opt/kv/lib/korvanda. The size is asserted first
// because the indexing below relies on it.
TEST(WindowModule, LooksBesideTheProgramThenInItsInstalledPlace) {
  const auto candidates = window_module_candidates("/opt/kv/bin/korvanda");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], fs::path("/opt/kv/bin/korvanda-window.so"));
  EXPECT_EQ(candidates[1], fs::path("/opt/kv/lib/korvanda/korvanda-window.so"));
}

class WindowModuleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kvd-window-module-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Places source (a built stand-in, or "text" for a file that is no library)
  // as <folder>/korvanda-window.so and returns that path.
  fs::path place(const std::string& folder, const std::string& source) {
    // folder must be relative, since joining an absolute path would drop dir_ and write outside
    // the temporary folder.
    const fs::path file = dir_ / folder / WINDOW_MODULE_FILE;
    fs::create_directories(file.parent_path());
    if (source == "text") {
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // path is returned.
      std::ofstream(file) << "not a library\n";
    } else {
      // copy_file throws when the target exists, so a folder can take only one module.
      fs::copy_file(source, file);
    }
    return file;
  }

  fs::path dir_;
};

TEST_F(WindowModuleFiles, TakesTheFirstUsableCandidateAndSaysWhyNoneWas) {
  struct Case {
    const char* name;
    std::vector<std::string> first_second;  // "" = no file there
    bool loads;
    std::string error_part;  // the error names this when nothing loads
  };
  // The a/ in an expected error pins the first candidate: in the last case both files are
  // unusable, and a message naming only b/korvanda-window.so would fail.
  const std::vector<Case> cases{
      {"neither exists", {"", ""}, false, "korvanda-window.so not found"},
      {"only the installed one", {"", KVD_FAKE_MODULE_GOOD}, true, ""},
      {"a text file, then a good one", {"text", KVD_FAKE_MODULE_GOOD}, true, ""},
      {"a text file alone", {"text", ""}, false, "a/korvanda-window.so"},
      {"another version",
       {KVD_FAKE_MODULE_OTHER_VERSION, ""},
       false,
       "not a window module of this version"},
      {"no entry point",
       {KVD_FAKE_MODULE_NO_ENTRY, ""},
       false,
       "not a window module of this version"},
      {"the first failure is the one reported",
       {"text", KVD_FAKE_MODULE_NO_ENTRY},
       false,
       "a/korvanda-window.so"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps files apart; the second and third cases both put a module in b.
    const std::string run = "case" + std::to_string(n++);
    // Both paths are passed even where no file was placed, so the loader itself meets the gap.
    std::vector<fs::path> candidates{dir_ / run / "a" / WINDOW_MODULE_FILE,
                                     dir_ / run / "b" / WINDOW_MODULE_FILE};
    if (!c.first_second[0].empty()) place(run + "/a", c.first_second[0]);
    if (!c.first_second[1].empty()) place(run + "/b", c.first_second[1]);
    const auto loaded = load_window_module(candidates);
    if (c.loads) {
      ASSERT_TRUE(loaded.ok()) << loaded.failure().description;
      ASSERT_NE(loaded.value(), nullptr);
      EXPECT_EQ(loaded.value()->version, WINDOW_MODULE_VERSION);
    } else {
      ASSERT_FALSE(loaded.ok());
      const std::string& error = loaded.failure().description;
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace kvd
