// The fault tests' entry. Each test runs as a process of its own (CTest starts
// one per test); when it can, that process first enters a network namespace
// and a mount namespace of its own, so the real programs it starts on the
// fixed ports 9080 and 9081 meet no other test, and a file system it mounts
// is seen by nobody else. The programs it starts inherit both namespaces.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/fault/fault.h"

namespace {

// Brings up the loopback interface, which a new network namespace has down.
bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Enters the namespaces; false when the system does not allow it (no
// privilege), in which case the tests run in the host's network under the
// fixed_ports lock that tests/fault/CMakeLists.txt then sets.
bool enterOwnNamespaces() {
  if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return false;
  // A mount namespace is only a bonus: without it the vote database is
  // filled by a file size limit instead of a small file system.
  if (::unshare(CLONE_NEWNS) == 0 &&
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    fault::ownMountNamespace = true;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Test discovery only lists the tests; it needs no namespace.
  if (!testing::GTEST_FLAG(list_tests)) fault::ownNetworkNamespace = enterOwnNamespaces();
  return RUN_ALL_TESTS();
}
