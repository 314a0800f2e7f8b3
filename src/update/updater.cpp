#include "update/updater.hpp"

#include <span>

#include "update/install.hpp"
#include "update/manifest.hpp"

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
  if (*offered <= current_) return std::optional<AvailableUpdate>{};

  auto package = package_for(manifest.value(), settings_.target);
  if (!package.ok()) return package.failure();
  return std::optional<AvailableUpdate>(
      AvailableUpdate{version, package.value().url, package.value().signature});
}

Result<void> Updater::download_and_install(const AvailableUpdate& update) const {
  // A signature that cannot even be read is refused before anything is downloaded.
  auto signature = parse_minisign_signature_base64(update.signature);
  if (!signature.ok()) return signature.failure();

  auto package = fetch_https(update.url, settings_.package_limits, settings_.test_ca_file);
  if (!package.ok()) return package.failure();
  const std::string& bytes = package.value();

  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  if (auto verified = verify_minisign(key_, signature.value(), data); !verified.ok()) {
    return verified;
  }
#ifdef _WIN32
  return run_installer(bytes, update.version, settings_.executable, settings_.start_installer);
#else
  return install_executable(settings_.executable, bytes);
#endif
}

}  // namespace kvd
