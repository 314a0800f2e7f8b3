/*
 * Checks that threads started by start_detached and StoppableThread carry the name of their work
 * and end as they should. A probe reads the running thread's own name from the system and hands it
 * back through a promise. The stop tests cover both answers of stop_by: true when the body ends
 * before the deadline, false when it is stuck and the thread is left to finish by itself.
 */
#include "base/detached_thread.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace kvd {
namespace {

std::string own_thread_name() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, wchar_t**);
  // Looked up at run time, so a kernel32 without this function gives an empty name and not a
  // program that fails to load.
  const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  wchar_t* wide = nullptr;
  std::string name;
  if (get_description != nullptr && SUCCEEDED(get_description(GetCurrentThread(), &wide))) {
    for (const wchar_t* c = wide; *c != 0; ++c) name += static_cast<char>(*c);  // ASCII names
    // The system allocated the string; the caller has to free it.
    LocalFree(wide);
  }
  return name;
#else
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#endif
}

TEST(DetachedThread, RunsTheBodyOnAThreadNamedAfterItsWork) {
  const struct {
    const char* what;
    const char* name;
  } cases[] = {
      {"Android link", "Android link"},
      {"virtual port worker", "virtual port wo"},  // the system keeps 15 characters
  };
  for (const auto& c : cases) {
    std::promise<std::string> seen;
    start_detached(c.what, [&seen] { seen.set_value(own_thread_name()); });
    EXPECT_EQ(seen.get_future().get(), c.name);
  }
}

TEST(StoppableThread, ABodyThatHeedsTheStopIsJoined) {
  std::atomic<bool> saw_stop{false};
  StoppableThread thread("heeds stop", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_stop = true;
  });
  EXPECT_FALSE(thread.ended());
  EXPECT_TRUE(thread.stop_by(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(thread.ended());
  EXPECT_TRUE(saw_stop);
}

TEST(StoppableThread, ABodyStuckInACallIsLetGoAndEndsByItself) {
  // A call that returns only when the test says so, stop or no stop.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  auto alive = std::make_shared<int>(0);
  // The move below leaves the body as the only owner, so this expires only once the body's
  // captures are destroyed.
  std::weak_ptr<int> watch = alive;
  StoppableThread thread(
      "stuck", [answered, alive = std::move(alive)](std::stop_token) { answered.wait(); });
  EXPECT_FALSE(thread.stop_by(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_FALSE(thread.ended());

  answer.set_value();
  // The let-go thread finishes and drops what its body held.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The limit turns a thread that never ends into a failed expectation instead of a hang.
  while (!(thread.ended() && watch.expired()) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(thread.ended());
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kvd
