/*
 * Turns the update manifest's JSON text into a Manifest and picks the package for a target from
 * it. parse_manifest accepts two layouts: a "platforms" object with an entry per target, or one
 * package written directly at the top level. Both go through package_ref, whose result is stored
 * as it is, so a malformed package surfaces in package_for and not while parsing.
 */
#include "update/manifest.hpp"

#include <nlohmann/json.hpp>

namespace kvd {
namespace {

using nlohmann::json;

// where names the place in the document and ends with a space when not empty. With where as
// platform "a" and key "url", the message reads: manifest platform "a" has no "url".
Result<std::string> string_field(const json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) return Failure{"manifest " + where + "has no \"" + key + "\""};
  if (!it->is_string()) return Failure{"manifest " + where + "\"" + key + "\" is not a string"};
  return it->get<std::string>();
}

Result<FileRef> file_ref(const json& object, const std::string& where) {
  if (!object.is_object()) return Failure{"manifest " + where + "is not an object"};
  auto url = string_field(object, "url", where);
  if (!url.ok()) return url.failure();
  auto signature = string_field(object, "signature", where);
  if (!signature.ok()) return signature.failure();
  return FileRef{std::move(url).value(), std::move(signature).value()};
}

Result<PackageRef> package_ref(const json& object, const std::string& where) {
  auto program = file_ref(object, where);
  if (!program.ok()) return program.failure();
  PackageRef package{std::move(program.value().url), std::move(program.value().signature), {}};
  // The module is optional, but once the key is present it must be a complete reference: a null
  // value fails as not being an object.
  if (const auto module = object.find("window_module"); module != object.end()) {
    auto ref = file_ref(*module, where + "\"window_module\" ");
    if (!ref.ok()) return ref.failure();
    package.window_module = std::move(ref).value();
  }
  return package;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view json_text) {
  // With exceptions off, bad JSON yields a discarded value, which the next line turns into a
  // Failure.
  const json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Failure{"manifest is not valid JSON"};
  if (!doc.is_object()) return Failure{"manifest is not a JSON object"};

  Manifest manifest;
  auto version = string_field(doc, "version", "");
  if (!version.ok()) return version.failure();
  manifest.version = std::move(version).value();

  if (const auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return Failure{"manifest \"platforms\" is not an object"};
    for (const auto& [target, entry] : platforms->items()) {
      // A bad entry does not stop the loop, so the other platforms stay usable.
      manifest.platforms.emplace(target, package_ref(entry, "platform \"" + target + "\" "));
    }
  } else {
    manifest.package = package_ref(doc, "");
  }
  return manifest;
}

Result<PackageRef> package_for(const Manifest& manifest, std::string_view target) {
  // A top-level package serves whatever target is asked for.
  if (manifest.package) return *manifest.package;
  const auto it = manifest.platforms.find(std::string(target));
  if (it == manifest.platforms.end()) {
    return Failure{"manifest has no package for " + std::string(target)};
  }
  return it->second;
}

}  // namespace kvd
