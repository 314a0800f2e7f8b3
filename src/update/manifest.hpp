#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kvd {

// Where one file lies and its detached signature (the minisign signature
// file, base64-encoded), as the manifest gives them.
struct FileRef {
  std::string url;
  std::string signature;
};

// One build's package: the program, and on Linux optionally the window
// module built with it ("window_module": {"url", "signature"} beside the
// package's own fields), installed together so that the new program finds a
// module of its own making. A manifest without it updates the program alone.
struct PackageRef {
  std::string url;
  std::string signature;
  std::optional<FileRef> window_module;
};

// The published manifest: a JSON object with "version", optional "notes" and
// "pub_date", and either "platforms" (target name -> {"url", "signature"}) or
// "url" and "signature" at top level for a single package; a package may
// name its "window_module".
// Package entries are checked only when one is asked for, so a broken entry
// for another target, or a broken package of a version nobody installs, does
// not spoil the manifest.
struct Manifest {
  std::string version;  // as written, not yet checked as a semantic version
  std::map<std::string, Result<PackageRef>> platforms;
  std::optional<Result<PackageRef>> package;  // the top-level form
};

// Fails when the text is not a JSON object with a string "version" and, if
// present, an object "platforms".
Result<Manifest> parse_manifest(std::string_view json_text);

// The package for target: its "platforms" entry when the manifest has that
// form, otherwise the top-level one.
Result<PackageRef> package_for(const Manifest& manifest, std::string_view target);

}  // namespace kvd
