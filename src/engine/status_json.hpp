#pragma once

#include <string>

#include "engine/status.hpp"
#include "tuning/pitch_class_set.hpp"

namespace kvd {

// The Status record as one compact JSON object, members in their fixed order:
// keyboard, keyboards_available, output, output_error, iphone,
// android_connected, flats, transpose. Text that is not valid UTF-8 (a device
// name, say) is written with U+FFFD in place of the bad bytes.
std::string status_json(const Status& status);

// An ascending pitch-class list as the log lines write it: "[1, 8]", "[]".
std::string flats_list_text(PitchClassSet flats);

}  // namespace kvd
