#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.hpp"

namespace kvd {

// A new thread (std::thread or std::jthread) running body(args...), or why
// the system would not start one, in its own words.
template <class Thread = std::thread, class Body, class... Args>
Result<Thread> try_start_thread(Body&& body, Args&&... args) {
  try {
    return Thread(std::forward<Body>(body), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return Failure{e.what()};
  }
}

// Starts `body` on a thread of its own that is never joined, or says why the
// system would not start one. Whatever the body throws is caught on that
// thread and written to stderr with `what` (the only log, the window's, may be
// what failed).
Result<void> try_start_detached(std::string_view what, std::function<void()> body);

// The same, where a thread that cannot be started is a programming fault: the
// program ends.
void start_detached(std::string_view what, std::function<void()> body);

// A named thread that is asked to stop through its stop_token and waited for
// only so long. A body stuck in a call that does not return (libjack waiting
// for a JACK server stopped with SIGSTOP) is let go: the thread is detached
// and ends by itself once the call returns, so the body must share ownership
// of everything it uses. What the body throws is written to stderr.
class StoppableThread {
 public:
  // How long destruction waits for the body.
  static constexpr std::chrono::milliseconds STOP_WAIT{2000};

  StoppableThread() = default;
  StoppableThread(std::string_view what, std::function<void(std::stop_token)> body);
  ~StoppableThread();
  StoppableThread(StoppableThread&&) noexcept = default;
  // Stops the thread held before (as destruction does), then takes other's.
  StoppableThread& operator=(StoppableThread&& other) noexcept;

  void request_stop() noexcept;
  // Asks the body to stop and waits for it until `deadline`: true when it
  // ended and was joined, false when it was let go still running.
  bool stop_by(std::chrono::steady_clock::time_point deadline);
  // The body has returned (also after the thread was let go).
  bool ended() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Writes "korvanda: <text>" to stderr and ends the program at once.
[[noreturn]] void fatal(const std::string& text);

}  // namespace kvd
