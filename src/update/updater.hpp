#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/semantic_version.hpp"
#include "update/update_settings.hpp"

namespace kvd {

// A newer build the manifest offers for this target.
struct AvailableUpdate {
  std::string version;  // as the manifest writes it
  std::string url;
  std::string signature;                 // base64 minisign signature file
  std::optional<FileRef> window_module;  // Linux: the window module built with it
};

// Asks the manifest for a newer build and installs it. Every failure is a
// value with a description; nothing here throws for the outside world's sake.
class Updater {
 public:
  // Fails, contacting nothing, when the endpoint or the key is missing or
  // unusable, or the running executable cannot be located.
  static Result<Updater> create(UpdateSettings settings);

  // Fetches the manifest. nullopt: its version is not newer than ours.
  Result<std::optional<AvailableUpdate>> check() const;

  // Downloads the package, verifies its signature with the configured key and
  // only then installs it. Linux: the package must be a program for this
  // computer (executable_image.hpp) and, staged, answer --version with the
  // offered version (new_build_start.hpp); the window module the update names is
  // downloaded, verified and checked the same way and installed with it when
  // this installation has one (settings.window_module). Windows: runs the
  // installer and waits for it.
  Result<void> download_and_install(const AvailableUpdate& update) const;

  const std::string& executable() const { return settings_.executable; }

 private:
  // Downloads one file and verifies its signature with the configured key.
  Result<std::string> fetch_verified(const std::string& url,
                                     const MinisignSignature& signature) const;

  Updater(UpdateSettings settings, MinisignPublicKey key, SemanticVersion current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

  UpdateSettings settings_;
  MinisignPublicKey key_;
  SemanticVersion current_;
};

}  // namespace kvd
