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
          return it->second;
        },
        [this](const std::string& path) { return files.count(path) > 0; },
    };
  }
};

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
  EXPECT_EQ(edge_command_line("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                              "http://127.0.0.1:50123/index.html?token=ab12",
                              "C:\\Users\\m\\AppData\\Local\\Korvanda\\Window", 980, 720),
            "\"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe\" "
            "--app=http://127.0.0.1:50123/index.html?token=ab12 "
            "--user-data-dir=C:\\Users\\m\\AppData\\Local\\Korvanda\\Window "
            "--window-size=980,720 --no-first-run --no-default-browser-check");
}

}  // namespace
}  // namespace kvd
