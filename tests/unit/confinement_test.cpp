// A confined shop process, as the programs confine themselves: the kernel
// itself refuses every file outside Hosts/ but the name-service files, and
// TCP connections. Each case runs in a child process, because confinement
// cannot be undone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_directory.h"
#include "shop/shop_confinement.h"

namespace kupec::testing {
namespace {

// The Landlock ABI this kernel offers, asked as the kernel's documentation
// shows (the version flag, 1 << 0); 0 without Landlock.
int LandlockAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U << 0);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// The outcome of one attempt in the confined child: 0 when it succeeded,
// else the errno it failed with.
using Attempt = int (*)(const std::string& site);

int OpenResult(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int ConnectToLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  return result == 0 ? 0 : error;
}

// Runs attempt in a child that first confines itself as a shop process in
// site (its working directory); returns the child's attempt result.
int RunConfined(const std::string& site, Attempt attempt) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(site.c_str()) != 0) ::_exit(255);
    ConfineShopProcess();
    ::_exit(attempt(site));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

class Confinement : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    if (LandlockAbi() == 0) GTEST_SKIP() << "no Landlock in this kernel";
    std::filesystem::create_directory(directory_ + "/Hosts");
    std::ofstream(directory_ + "/Hosts/cart") << "Aft\r\n1\r\n4000\r\n";
    std::ofstream(directory_ + "/outside") << "not the shop's";
  }
};

TEST_F(Confinement, TheKernelRefusesEverythingButTheCartsAndTheNameServiceFiles) {
  struct Case {
    const char* what;
    Attempt attempt;
    int expected;  // 0: allowed; else the errno
  };
  const Case cases[] = {
      {"read a cart", [](const std::string&) { return OpenResult("Hosts/cart", O_RDONLY); }, 0},
      {"append to a cart",
       [](const std::string&) { return OpenResult("Hosts/cart", O_WRONLY | O_APPEND); }, 0},
      {"create a cart",
       [](const std::string&) { return OpenResult("Hosts/new", O_RDWR | O_CREAT | O_EXCL); }, 0},
      {"rename inside Hosts/",
       [](const std::string&) { return ::rename("Hosts/cart", "Hosts/moved") == 0 ? 0 : errno; },
       0},
      {"remove a cart", [](const std::string&) { return ::unlink("Hosts/cart") == 0 ? 0 : errno; },
       0},
      {"read the hosts file", [](const std::string&) { return OpenResult("/etc/hosts", O_RDONLY); },
       0},
      {"read a file beside Hosts/",
       [](const std::string&) { return OpenResult("outside", O_RDONLY); }, EACCES},
      {"write a file beside Hosts/",
       [](const std::string&) { return OpenResult("outside", O_WRONLY); }, EACCES},
      {"create a file beside Hosts/",
       [](const std::string&) { return OpenResult("created", O_WRONLY | O_CREAT | O_EXCL); },
       EACCES},
      {"create a file through ../",
       [](const std::string&) { return OpenResult("Hosts/../created", O_WRONLY | O_CREAT); },
       EACCES},
      {"move a cart out of Hosts/",
       [](const std::string&) { return ::rename("Hosts/cart", "escaped") == 0 ? 0 : errno; },
       EACCES},
      {"read another system file",
       [](const std::string&) { return OpenResult("/etc/passwd", O_RDONLY); }, EACCES},
      {"create a file in /tmp",
       [](const std::string& site) {
         return OpenResult(site + "/../kupec-confined-probe", O_WRONLY | O_CREAT | O_EXCL);
       },
       EACCES},
  };
  for (const Case& c : cases) {
    // Each case in a fresh copy of the site, so a rename or removal does
    // not change the next.
    std::filesystem::remove_all(directory_ + "/Hosts");
    std::filesystem::create_directory(directory_ + "/Hosts");
    std::ofstream(directory_ + "/Hosts/cart") << "Aft\r\n1\r\n4000\r\n";
    EXPECT_EQ(RunConfined(directory_, c.attempt), c.expected) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/created"));
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/escaped"));
}

TEST_F(Confinement, TheKernelRefusesTcpConnectionsWhereTheAbiHasThem) {
  if (LandlockAbi() < 4) GTEST_SKIP() << "this Landlock ABI has no TCP rights";
  // A listener of this (unconfined) process, so that only the confinement
  // can refuse the connection.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  static int port;
  port = ntohs(address.sin_port);
  EXPECT_EQ(ConnectToLoopback(port), 0) << "the listener must take an unconfined connection";
  EXPECT_EQ(RunConfined(directory_, [](const std::string&) { return ConnectToLoopback(port); }),
            EACCES);
  ::close(listener);
}

}  // namespace
}  // namespace kupec::testing
