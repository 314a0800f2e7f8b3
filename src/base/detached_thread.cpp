#include "base/detached_thread.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kvd {
namespace {

void name_this_thread(const std::string& name) {
#ifdef _WIN32
  // SetThreadDescription (Windows 10 1607) is looked up, since MinGW's
  // headers do not declare it. Names are ASCII: each byte is one UTF-16 unit.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, const wchar_t*);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  const std::wstring wide(name.begin(), name.end());
  if (set_description != nullptr) (void)set_description(GetCurrentThread(), wide.c_str());
#else
  (void)pthread_setname_np(pthread_self(), name.c_str());
#endif
}

// Runs body on the calling thread under the name; nothing it throws escapes.
template <class Body>
void run_named(const std::string& name, Body& body) noexcept {
  // Named (cut to the system's 15 characters) so that top -H and
  // /proc/PID/task show which worker is busy; threads a library starts from
  // here inherit the name.
  name_this_thread(name.substr(0, 15));
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvanda: %s stopped: %s\n", name.c_str(), e.what());
  } catch (...) {
    // A thread's body: nothing may escape it.
    std::fprintf(stderr, "korvanda: %s stopped\n", name.c_str());
  }
}

}  // namespace

void fatal(const std::string& text) {
  std::fprintf(stderr, "korvanda: %s\n", text.c_str());
  std::abort();
}

Result<void> try_start_detached(std::string_view what, std::function<void()> body) {
  auto started = try_start_thread(
      [name = std::string(what), body = std::move(body)] { run_named(name, body); });
  if (!started.ok()) return started.failure();
  started.value().detach();
  return {};
}

void start_detached(std::string_view what, std::function<void()> body) {
  const Result<void> started = try_start_detached(what, std::move(body));
  if (!started.ok()) {
    fatal("cannot start a thread for " + std::string(what) + ": " + started.failure().description);
  }
}

struct StoppableThread::State {
  std::stop_source stop;
  mutable std::mutex mutex;
  std::condition_variable done;
  bool ended = false;  // under mutex
};

StoppableThread::StoppableThread(std::string_view what, std::function<void(std::stop_token)> body)
    : state_(std::make_shared<State>()) {
  std::string name(what);
  // The thread shares the state, so it may outlive this object once let go.
  auto started = try_start_thread([name, state = state_, body = std::move(body)] {
    const auto run = [&] { body(state->stop.get_token()); };
    run_named(name, run);
    {
      std::lock_guard lock(state->mutex);
      state->ended = true;
    }
    state->done.notify_all();
  });
  if (!started.ok())
    fatal("cannot start a thread for " + name + ": " + started.failure().description);
  thread_ = std::move(started).value();
}

StoppableThread::~StoppableThread() {
  if (thread_.joinable()) (void)stop_by(std::chrono::steady_clock::now() + STOP_WAIT);
}

StoppableThread& StoppableThread::operator=(StoppableThread&& other) noexcept {
  if (this == &other) return *this;
  if (thread_.joinable()) (void)stop_by(std::chrono::steady_clock::now() + STOP_WAIT);
  state_ = std::move(other.state_);
  thread_ = std::move(other.thread_);
  return *this;
}

void StoppableThread::request_stop() noexcept {
  if (state_) state_->stop.request_stop();
}

bool StoppableThread::stop_by(std::chrono::steady_clock::time_point deadline) {
  request_stop();
  if (!thread_.joinable()) return ended();
  bool in_time = false;
  {
    std::unique_lock lock(state_->mutex);
    in_time = state_->done.wait_until(lock, deadline, [&] { return state_->ended; });
  }
  if (in_time) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return in_time;
}

bool StoppableThread::ended() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

}  // namespace kvd
