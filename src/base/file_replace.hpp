#pragma once

#include <string>

namespace kvd {

// POSIX: the last step of replacing a file. `temp`, already written and
// flushed in the folder of `target`, takes target's place in one step, and the
// folder is flushed so that the change lasts. Returns 0, or the rename's
// error number; temp is then removed.
int rename_into_place(const std::string& temp, const std::string& target);

}  // namespace kvd
