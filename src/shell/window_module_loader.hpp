#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/window_module.hpp"

namespace kvd {

// Where the window module is looked for, in this order, for the program at
// executable: beside it (the build tree), then the installed place relative to
// it (bin/ → lib/korvanda/), so a moved or staged installation still finds it.
std::vector<std::filesystem::path> window_module_candidates(
    const std::filesystem::path& executable);

// Loads the first of candidates that exists and is a window module of this
// program's version. On failure says why: the loader's message for a file
// that exists but cannot be used, otherwise that none was found. A loaded
// module stays loaded until the process ends.
Result<const KvdWindowModule*> load_window_module(
    const std::vector<std::filesystem::path>& candidates);

}  // namespace kvd
