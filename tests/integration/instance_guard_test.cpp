/*
 * Checks the instance guard as an exclusive TCP listener on loopback: acquiring fails while
 * another socket holds the port and works again after release. Socket options and the bound
 * address are read from the kernel through fd().
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foreign_listener.hpp"
#include "shell/instance_guard.hpp"

namespace kvd {
namespace {

// Runs in a private network namespace, so the real port 9209 is ours.
TEST(InstanceGuard, OneHolderAtATimeAndFreeAgainAfterRelease) {
  auto first = InstanceGuard::acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(InstanceGuard::acquire()) << "a second copy must be refused";

  const int flags = fcntl(first->fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC) << "a restarted program must not inherit the guard";
  // Starts at -1 so that the 0 expected below can only come from getsockopt.
  int reuse = -1;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(getsockopt(first->fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 0);

  first->release();
  EXPECT_TRUE(InstanceGuard::acquire()) << "the port is free once the first copy is gone";
}

TEST(InstanceGuard, AForeignListenerAlsoRefuses) {
  // Stays in scope to the end of the test, keeping the port taken during acquire.
  testing::ForeignListener other(INSTANCE_GUARD_PORT);
  ASSERT_TRUE(other.listening());
  EXPECT_FALSE(InstanceGuard::acquire());
}

TEST(InstanceGuard, ListensOnLoopbackOnly) {
  auto guard = InstanceGuard::acquire(INSTANCE_GUARD_PORT);
  ASSERT_TRUE(guard);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(guard->fd(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(bound.sin_port), INSTANCE_GUARD_PORT);
}

}  // namespace
}  // namespace kvd
