// The whole update in a real process: a host program finds a newer signed
// build, installs it over its executable and execs it; the new build finds
// the single-instance port free.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "https_test_server.hpp"
#include "minisign_tool.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "update/update_settings.hpp"

extern char** environ;

namespace kvd {
namespace {

using testing::base64;
using testing::read_file;
using testing::write_file;

// Runs the program to its end and returns what it wrote on stdout.
std::string run_and_capture(const std::vector<std::string>& args, int* exit_code) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<char*> argv;
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  return testing::read_to_end_and_reap(out[0], pid, exit_code);
}

TEST(UpdateRestart, NewBuildIsInstalledAndStartedInPlaceWithTheGuardReleased) {
  testing::TempDir keys;
  testing::TempDir app_dir;
  const auto pki = testing::make_test_pki(keys.path().string());
  const testing::MinisignTool publisher(keys.path().string(), "publisher");
  testing::HttpsTestServer server(pki);

  const std::string executable = app_dir / "korvanda";
  write_file(executable, "#!/bin/sh\necho old build\n", true);
  const std::string package = read_file(KVD_RESTART_PROBE);  // the "new build"
  const std::string package_file = keys / "korvanda-1.2.0";
  write_file(package_file, package);
  const nlohmann::json manifest = {{"version", "1.2.0"},
                                   {"platforms",
                                    {{update_target(),
                                      {{"url", server.url("/downloads/korvanda-1.2.0")},
                                       {"signature", base64(publisher.sign(package_file))}}}}}};
  server.set("/downloads/korvanda-latest.json", {200, manifest.dump()});
  server.set("/downloads/korvanda-1.2.0", {200, package});

  int exit_code = -1;
  const std::string output =
      run_and_capture({KVD_UPDATE_HOST, server.url("/downloads/korvanda-latest.json"),
                       publisher.public_key_base64(), pki.ca_file, executable},
                      &exit_code);

  EXPECT_EQ(output,
            "host: guard held\n"
            "log: Update 1.2.0 available - downloading...\n"
            "log: Update installed - restarting...\n"
            "probe: started as " +
                executable +
                " --restarted\n"
                "probe: guard port free\n");
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(read_file(executable), package);
}

}  // namespace
}  // namespace kvd
