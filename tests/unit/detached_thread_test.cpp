#include "base/detached_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>

namespace kvd {
namespace {

std::string own_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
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
