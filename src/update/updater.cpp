/*
 * Takes an update from checked settings to an installed build, each step returning its failure at
 * once. create turns the key and the current version into parsed form, check compares that version
 * with the manifest's and hands back an AvailableUpdate, and download_and_install takes that value
 * and fetches through fetch_verified. Downloaded bytes reach the installer or install_executable
 * only after their signature has verified, and outside Windows after the image check as well.
 */
#include "update/updater.hpp"

#include <span>

#include "update/executable_image.hpp"
#include "update/install.hpp"
#ifndef _WIN32
#include "update/new_build_start.hpp"
#endif

namespace kvd {

Result<Updater> Updater::create(UpdateSettings settings) {
  if (settings.endpoint.empty()) {
    return Failure{"no update endpoint configured (KVD_UPDATE_ENDPOINT is empty)"};
  }
  if (settings.public_key.empty()) {
    return Failure{"no update public key configured (KVD_UPDATE_PUBLIC_KEY is empty)"};
  }
  auto key = parse_minisign_public_key_base64(settings.public_key);
  if (!key.ok()) {
    return Failure{"unusable update public key (KVD_UPDATE_PUBLIC_KEY): " +
                   key.failure().description};
  }
  auto current = parse_semantic_version(settings.current_version);
  if (!current) {
    return Failure{"current version \"" + settings.current_version +
                   "\" is not a semantic version"};
  }
  // An executable given by the caller is kept as it is; the lookup, and its possible failure,
  // happen only when none was set.
  if (settings.executable.empty()) {
    auto path = running_executable_path();
    if (!path.ok()) return path.failure();
    settings.executable = std::move(path).value();
  }
  return Updater(std::move(settings), key.value(), std::move(*current));
}

Result<std::optional<AvailableUpdate>> Updater::check() const {
  auto text = fetch_https(settings_.endpoint, settings_.manifest_limits, settings_.test_ca_file);
  if (!text.ok()) return text.failure();
  auto manifest = parse_manifest(text.value());
  if (!manifest.ok()) return manifest.failure();

  const std::string& version = manifest.value().version;
  const auto offered = parse_semantic_version(version);
  if (!offered) return Failure{"manifest version \"" + version + "\" is not a semantic version"};
  // An equal version counts as no update: running 1.2.0, an offer of 1.2.0, 1.2.0+7 or 1.2.0-rc.1
  // ends here, while 1.2.1 goes on. The target is looked up only afterwards, so a manifest that
  // offers nothing newer is no failure even if it lacks this target.
  if (*offered <= current_) return std::optional<AvailableUpdate>{};

  auto package = package_for(manifest.value(), settings_.target);
  if (!package.ok()) return package.failure();
  // The window module is passed on whether or not this installation has one; download_and_install
  // decides.
  return std::optional<AvailableUpdate>(AvailableUpdate{
      version, package.value().url, package.value().signature, package.value().window_module});
}

Result<std::string> Updater::fetch_verified(const std::string& url,
                                            const MinisignSignature& signature) const {
  auto fetched = fetch_https(url, settings_.package_limits, settings_.test_ca_file);
  if (!fetched.ok()) return fetched.failure();
  const std::string& bytes = fetched.value();
  // The span only views the string inside fetched, which must stay alive and unchanged until
  // verification is done.
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  if (auto verified = verify_minisign(key_, signature, data); !verified.ok()) {
    return verified.failure();
  }
  return fetched;
}

Result<void> Updater::download_and_install(const AvailableUpdate& update) const {
  // A signature that cannot even be read is refused before anything is downloaded.
  auto signature = parse_minisign_signature_base64(update.signature);
  if (!signature.ok()) return signature.failure();
#ifdef _WIN32
  auto installer = fetch_verified(update.url, signature.value());
  if (!installer.ok()) return installer.failure();
  return run_installer(installer.value(), update.version, settings_.executable,
                       settings_.installer_limit, settings_.start_installer);
#else
  // The window module goes where this installation keeps one, and only there.
  const bool with_module = update.window_module && !settings_.window_module.empty();
  std::optional<MinisignSignature> module_signature;
  // Parsed ahead of the program's download, so that an unreadable module signature also ends the
  // update before any package is fetched.
  if (with_module) {
    auto parsed = parse_minisign_signature_base64(update.window_module->signature);
    if (!parsed.ok()) return Failure{"window module: " + parsed.failure().description};
    module_signature = parsed.value();
  }

  auto program = fetch_verified(update.url, signature.value());
  if (!program.ok()) return program.failure();
  if (auto runs = check_image(program.value(), ImageKind::Program); !runs.ok()) {
    return Failure{"the package is not a program for this computer: " + runs.failure().description};
  }
  // The loader has the last word on whether a build starts here (the C
  // library it needs, its shared libraries): it is asked before anything is
  // replaced.
  const StagedProgramCheck starts = [this, &update](const std::string& staged) -> Result<void> {
    // The lambda holds this and update by reference, so it must not be called after
    // download_and_install has returned.
    auto answered =
        check_new_build_starts(staged, update.version, settings_.new_build_answer_limit);
    if (!answered.ok()) {
      return Failure{"the new build does not start: " + answered.failure().description};
    }
    return {};
  };
  if (!with_module) return install_executable(settings_.executable, program.value(), starts);

  // From here a failure with the module gives up the whole update: the program, though already
  // verified, is not installed without it.
  auto module = fetch_verified(update.window_module->url, *module_signature);
  if (!module.ok()) return Failure{"window module: " + module.failure().description};
  if (auto loads = check_image(module.value(), ImageKind::SharedLibrary); !loads.ok()) {
    return Failure{"the window module is not a library for this computer: " +
                   loads.failure().description};
  }
  return install_executable(settings_.executable, program.value(), settings_.window_module,
                            module.value(), starts);
#endif
}

}  // namespace kvd
