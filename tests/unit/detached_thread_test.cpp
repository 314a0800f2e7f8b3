#include "base/detached_thread.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <future>
#include <string>

namespace kvd {
namespace {

std::string own_thread_name() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, wchar_t**);
  const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  wchar_t* wide = nullptr;
  std::string name;
  if (get_description != nullptr && SUCCEEDED(get_description(GetCurrentThread(), &wide))) {
    for (const wchar_t* c = wide; *c != 0; ++c) name += static_cast<char>(*c);  // ASCII names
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

}  // namespace
}  // namespace kvd
