#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/log_sink.hpp"

namespace kvd::testing {

// A log that keeps its lines, for what a store or a worker logs.
class RecordingLog final : public LogSink {
 public:
  void log_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  void flush_log() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kvd::testing
