/*
 * Fills an UpdateSettings from build macros, with the target chosen by the compiler's predefined
 * ones. It leaves executable empty, so Updater::create looks up the running program; outside
 * Windows window_module stays empty too, and no module is installed unless the caller sets one.
 */
#include "update/update_settings.hpp"

#include "update/build_config.hpp"

namespace kvd {

using std::chrono::seconds;

// Windows is tested first because __x86_64__ can be defined there too.
std::string update_target() {
#if defined(_WIN32) && defined(__x86_64__)
  return "windows-x86_64";
#elif defined(_WIN32)
  return "windows-unknown";
#elif defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

UpdateSettings build_time_update_settings() {
  UpdateSettings s;
  s.endpoint = std::string(UPDATE_ENDPOINT);
  s.public_key = std::string(UPDATE_PUBLIC_KEY);
  s.current_version = std::string(APP_VERSION);
  s.target = update_target();
  // A manifest is a few hundred bytes; the program is a few megabytes.
  s.manifest_limits = {64 * 1024, seconds(10), seconds(30)};
  s.package_limits = {64 * 1024 * 1024, seconds(10), seconds(600)};
  return s;
}

}  // namespace kvd
