#pragma once

#include <string>

#include "update/https_fetch.hpp"
#include "update/install.hpp"
#ifndef _WIN32
#include "update/new_build_start.hpp"
#endif

namespace kvd {

// How the update check is configured. The program uses
// build_time_update_settings(); tests build their own.
struct UpdateSettings {
  std::string endpoint;         // https URL of the manifest; empty: no check, nothing contacted
  std::string public_key;       // minisign public key file, base64 as one line
  std::string current_version;  // the running build's semantic version
  std::string target;           // the manifest's platform key for this build
  std::string executable;       // the file to replace and restart; empty: the running program
#ifndef _WIN32
  // The window module the program loads, replaced with it when the update
  // brings one; empty: this installation has none, and gets none.
  std::string window_module;
  // How long the staged new build may take to answer --version before the
  // update is given up and the old one kept.
  std::chrono::milliseconds new_build_answer_limit{NEW_BUILD_ANSWER_LIMIT};
#endif
  FetchLimits manifest_limits;
  FetchLimits package_limits;
  // Tests only: trust exactly this CA bundle instead of the system's store.
  // The program never sets it.
  std::string test_ca_file;
#ifdef _WIN32
  // How long the installer may take before the update is given up.
  std::chrono::milliseconds installer_limit{std::chrono::minutes(5)};
  // Tests only: how the verified installer is run; empty, for real.
  StartInstallerFn start_installer;
#endif
};

// The platform key of this build: "windows-x86_64", "linux-x86_64",
// "linux-aarch64", ...
std::string update_target();

// Endpoint and key as configured at build time (CMake cache variables
// KVD_UPDATE_ENDPOINT and KVD_UPDATE_PUBLIC_KEY), the project's version, this
// build's target, the running executable and the production limits.
UpdateSettings build_time_update_settings();

}  // namespace kvd
