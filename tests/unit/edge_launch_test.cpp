/*
 * Checks the decisions behind opening a page in an Edge app window: which executable to run, which
 * profile folder and command line to give it, where to place the window and when to enlarge it.
 * What depends on the machine goes through the callbacks of an EdgeLookup, filled here from maps
 * and a set, so no real registry, environment or disk is read. The other functions take plain
 * values, and tables of cases fix their results.
 */
#include "shell/edge_launch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kvd {
namespace {

// A machine described by its registry entries, its environment and its files.
struct FakeMachine {
  std::map<std::string, std::string> app_paths;  // "HKCU"/"HKLM" → path
  std::map<std::string, std::string> environment;
  std::set<std::string> files;

  // The callbacks keep a pointer to this object, so it must outlive the lookup; they read the maps
  // when called, not when made.
  EdgeLookup lookup() const {
    return {
        [this](const char* root) -> std::optional<std::string> {
          auto it = app_paths.find(root);
          if (it == app_paths.end()) return std::nullopt;
          return it->second;
        },
        [this](const char* name) -> std::optional<std::string> {
          auto it = environment.find(name);
          if (it == environment.end()) return std::nullopt;
          // A variable that is set but empty comes back as an empty string, not nullopt, so
          // find_edge has to reject it itself.
          return it->second;
        },
        [this](const std::string& path) { return files.count(path) > 0; },
    };
  }
};

// The order is HKCU, HKLM, ProgramFiles(x86), ProgramFiles, and the first path that exists as a
// file wins. With both registrations present but only `machine` and `x86` on disk, `user` is
// skipped and `machine` is the answer although `x86` exists too.
TEST(FindEdge, TriesTheRegisteredPathsThenTheInstallFolders) {
  const std::string user = "C:\\Users\\m\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string machine = "D:\\Edge\\msedge.exe";
  const std::string x86 = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string x64 = "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::map<std::string, std::string> environment{
      {"ProgramFiles(x86)", "C:\\Program Files (x86)"}, {"ProgramFiles", "C:\\Program Files"}};
  const struct {
    const char* what;
    FakeMachine machine;
    std::optional<std::string> found;
  } cases[] = {
      {"the user's registration first",
       {{{"HKCU", user}, {"HKLM", machine}}, environment, {user, machine, x86}},
       user},
      {"a registration whose file is gone is passed over",
       {{{"HKCU", user}, {"HKLM", machine}}, environment, {machine, x86}},
       machine},
      {"no registration: the 32-bit program folder, where Edge installs itself",
       {{}, environment, {x86, x64}},
       x86},
      {"then the 64-bit one", {{}, environment, {x64}}, x64},
      {"an empty registration or folder variable is not a path",
       {{{"HKCU", ""}}, {{"ProgramFiles(x86)", ""}, {"ProgramFiles", "C:\\Program Files"}}, {x64}},
       x64},
      {"no Edge anywhere", {{}, environment, {}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_edge(c.machine.lookup()), c.found) << c.what;
}

TEST(EdgeProfile, LivesUnderTheUsersLocalAppData) {
  FakeMachine machine;
  EXPECT_EQ(edge_profile_folder(machine.lookup()), std::nullopt);
  machine.environment["LOCALAPPDATA"] = "C:\\Users\\Ahmet Ö\\AppData\\Local";
  EXPECT_EQ(edge_profile_folder(machine.lookup()),
            "C:\\Users\\Ahmet Ö\\AppData\\Local\\Korvanda\\Window");
}

// Inside added quotes, n backslashes before a quote become 2n + 1, so two become five, and n
// before the closing quote become 2n, so one becomes two. Other backslashes stay single.
TEST(QuoteArgument, ReadsBackAsTheSameArgument) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"ends in a folder\\", "\"ends in a folder\\\\\""},  // the last backslash would eat the quote
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},              // two backslashes before a quote
      {"C:\\no\\spaces\\", "C:\\no\\spaces\\"},            // no quotes: backslashes stay
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.in), c.out) << c.in;
}

TEST(EdgeCommandLine, OpensThePageAsAnAppWindowWithItsOwnProfile) {
  const std::string edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string url = "http://127.0.0.1:50123/index.html?token=ab12";
  const std::string profile = "C:\\Users\\m\\AppData\\Local\\Korvanda\\Window";
  // Only the executable's path has spaces, so it alone is quoted. The text ends in a space so that
  // either the position or the closing flags can follow.
  const std::string start =
      "\"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe\" "
      "--app=http://127.0.0.1:50123/index.html?token=ab12 "
      "--user-data-dir=C:\\Users\\m\\AppData\\Local\\Korvanda\\Window --window-size=980,720 ";
  const std::string end = "--no-first-run --no-default-browser-check";
  EXPECT_EQ(edge_command_line(edge, url, profile, {980, 720}, ScreenPoint{470, 160}),
            start + "--window-position=470,160 " + end);
  // No monitor known: Edge places the window itself.
  EXPECT_EQ(edge_command_line(edge, url, profile, {980, 720}, std::nullopt), start + end);
}

// Work areas are left, top, right and bottom edges in physical pixels, divided by dpi / 96 to get
// logical ones. At 144 dpi {72, 0, 2880, 1800} becomes {48, 0, 1920, 1200}, so x = 48 + (1872 -
// 980) / 2 = 494 and y = (1200 - 720) / 2 = 240.
TEST(CentredWindowPosition, CentresInTheWorkAreaInLogicalPixels) {
  const struct {
    const char* what;
    ScreenRect work_area;
    WindowSize size;
    int dpi;
    ScreenPoint position;
  } cases[] = {
      {"taskbar at the bottom", {0, 0, 1920, 1040}, {980, 720}, 96, {470, 160}},
      {"odd room left over: the extra pixel goes right and down",
       {0, 0, 1366, 728},
       {981, 721},
       96,
       {192, 3}},
      {"taskbar on the left", {62, 0, 1920, 1080}, {980, 720}, 96, {501, 180}},
      {"taskbar at the top", {0, 40, 1920, 1080}, {980, 720}, 96, {470, 200}},
      {"a work area smaller than the window: its top-left corner",
       {0, 0, 800, 600},
       {980, 720},
       96,
       {0, 0}},
      {"offset and smaller: the work area's corner, not the screen's",
       {48, 30, 900, 700},
       {980, 720},
       96,
       {48, 30}},
      {"smaller in height only", {0, 0, 1024, 700}, {980, 720}, 96, {22, 0}},
      {"scale 1.5", {0, 0, 2880, 1728}, {980, 720}, 144, {470, 216}},
      {"scale 1.5, taskbar on the left", {72, 0, 2880, 1800}, {980, 720}, 144, {494, 240}},
      {"scale 1.25: edges rounded into the work area",
       {61, 0, 1920, 1031},
       {980, 720},
       120,
       {302, 52}},
      {"no scale known counts as 1", {0, 0, 1920, 1040}, {980, 720}, 0, {470, 160}},
  };
  // In the 120 dpi case the left edge 61 / 1.25 = 48.8 rounds up to 49 and the bottom 1031 / 1.25
  // = 824.8 down to 824, so x = 49 + 507 / 2 = 302, the half dropped, and y = 104 / 2 = 52.
  for (const auto& c : cases) {
    EXPECT_EQ(centred_window_position(c.work_area, c.size, c.dpi), c.position) << c.what;
  }
}

// The minimum is in logical pixels and is scaled by dpi / 96 before it is compared with the
// current size, which is physical. At 144 dpi 780x580 becomes 1170x870, so 1000x900 grows to
// 1170x900. Fractions round up, or the result would fall short of the minimum: 780 * 106 / 96 =
// 861.25 gives 862.
TEST(WindowSizeAtLeast, GrowsOnlyWhatIsTooSmall) {
  const WindowSize minimum{780, 580};
  const struct {
    const char* what;
    WindowSize current;
    int dpi;
    bool maximised_or_minimised;
    // nullopt means that no resize is needed.
    std::optional<WindowSize> wanted;
  } cases[] = {
      {"large enough", {980, 720}, 96, false, std::nullopt},
      {"exactly the minimum", {780, 580}, 96, false, std::nullopt},
      {"smaller in both", {500, 400}, 96, false, WindowSize{780, 580}},
      {"narrower only: the height stays", {700, 900}, 96, false, WindowSize{780, 900}},
      {"lower only: the width stays", {1200, 579}, 96, false, WindowSize{1200, 580}},
      {"scale 1.5: the minimum in physical pixels", {1000, 900}, 144, false, WindowSize{1170, 900}},
      {"scale 1.5, large enough there", {1170, 870}, 144, false, std::nullopt},
      {"scale 1.25", {900, 700}, 120, false, WindowSize{975, 725}},
      {"scale 1.75", {100, 100}, 168, false, WindowSize{1365, 1015}},
      {"a custom 110 % scale rounds up", {100, 100}, 106, false, WindowSize{862, 641}},
      {"no scale known counts as 1", {500, 400}, 0, false, WindowSize{780, 580}},
      {"maximised or minimised: left alone", {160, 28}, 96, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_size_at_least(c.current, minimum, c.dpi, c.maximised_or_minimised), c.wanted)
        << c.what;
  }
}

}  // namespace
}  // namespace kvd
