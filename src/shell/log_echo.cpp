/*
 * Passes each event to the next emitter, then turns "log" events into time-stamped lines. The mode
 * decides whether a line is kept, written or dropped, and decide moves it once out of holding. One
 * mutex covers the mode, the kept lines and the writing, which keeps the lines in order.
 */
#include "shell/log_echo.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

namespace kvd {
namespace {

// The text of a "log" payload (a JSON string; the payload itself otherwise),
// on one line: a line break in a name a device or phone gave becomes a space.
std::string log_text(std::string_view payload_json) {
  // With exceptions turned off, text that is not valid JSON gives a discarded value; is_string is
  // false for it, so the raw payload is shown.
  const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  std::string text = payload.is_string() ? payload.get<std::string>() : std::string(payload_json);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void write_to_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string local_time_of_day() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  // The two functions take their arguments in opposite order.
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[16];
  const std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string(text, n);
}

LogEchoEmitter::LogEchoEmitter(std::shared_ptr<EventEmitter> next, WriteLine write,
                               TimeOfDay time_of_day, std::size_t max_held)
    : next_(std::move(next)),
      write_(std::move(write)),
      time_of_day_(std::move(time_of_day)),
      max_held_(max_held) {}

std::shared_ptr<LogEchoEmitter> LogEchoEmitter::to_stderr(std::shared_ptr<EventEmitter> next) {
  return std::make_shared<LogEchoEmitter>(std::move(next), write_to_stderr, local_time_of_day);
}

bool LogEchoEmitter::emit(std::string_view event, std::string_view payload_json) {
  // Forwarded before the lock is taken, so delivery depends neither on the mode nor on a slow
  // write_.
  const bool delivered = next_->emit(event, payload_json);
  if (event != "log") return delivered;
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::quiet) return delivered;
  std::string line = time_of_day_() + " " + log_text(payload_json);
  if (mode_ == Mode::echoing) {
    // write_ runs with mutex_ held and must not emit a "log" event through this object, as the
    // mutex is not recursive.
    write_(line);
  } else {
    if (held_.size() == max_held_) held_.erase(held_.begin());
    if (max_held_ > 0) held_.push_back(std::move(line));
  }
  return delivered;
}

bool LogEchoEmitter::flush(std::chrono::milliseconds limit) { return next_->flush(limit); }

void LogEchoEmitter::decide(bool echo) {
  std::lock_guard lock(mutex_);
  // Only the first decision counts; later calls change nothing.
  if (mode_ != Mode::holding) return;
  mode_ = echo ? Mode::echoing : Mode::quiet;
  if (echo) {
    for (const std::string& line : held_) write_(line);
  }
  held_.clear();
  held_.shrink_to_fit();
}

}  // namespace kvd
