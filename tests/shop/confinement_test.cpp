// A confined shop process, as the programs confine themselves: the kernel
// itself refuses every file outside Hosts/ but the name-service files, TCP
// connections, and, through the system-call filter, every socket but UDP
// ones, signals to other processes, their limits and priorities, truncation
// of inherited descriptors and changes to files' metadata. Each case
// runs in a child process, because confinement cannot be undone.
#include "platform/confinement.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/inherited_descriptors.h"
#include "platform/system_call_filter.h"
#include "shop/local_host_address.h"
#include "shop/shop_confinement.h"
#include "tests/support/scratch_directory.h"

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

// How the child restricts itself before its attempt.
using Restriction = void (*)();

void AsAShopProcess() {
  ConfineShopProcess(ShopProcessLife::kOneRequest);
}
// A FastCGI worker's filter is laid out otherwise, and must hold alike.
void AsAWorker() {
  ConfineShopProcess(ShopProcessLife::kManyRequests);
}
// Each layer alone, to show what it refuses by itself.
void LandlockOnly() {
  TConfinementRules rules;
  rules.file_trees.emplace_back("Hosts");
  ConfineProcess(rules);
}
void SystemCallFilterOnly() {
  FilterSystemCalls({.inherited_descriptors = HoldInheritedDescriptors(ClosedStandardStreams())});
}
void Unrestricted() {}

// Runs attempt in a child that first restricts itself (as a shop process,
// unless told otherwise) in site, its working directory; returns the
// child's attempt result.
int RunConfined(const std::string& site, Attempt attempt, Restriction restrict = AsAShopProcess) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(site.c_str()) != 0) ::_exit(255);
    restrict();
    ::_exit(attempt(site));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

// Whether this machine's kernel and architecture take the filter.
bool SystemCallFilterAvailable() {
  return RunConfined(
             ".", [](const std::string&) { return FilterSystemCalls({}).in_force ? 0 : 1; },
             Unrestricted) == 0;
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
  // Landlock's own refusal; a shop process's filter refuses the stream
  // socket before (the table of escapes below).
  EXPECT_EQ(
      RunConfined(
          directory_, [](const std::string&) { return ConnectToLoopback(port); }, LandlockOnly),
      EACCES);
  ::close(listener);
}

// What the attempts below aim at, set up by the (unconfined) test before
// the child starts, so the child finds them in its copy of the memory.
struct EscapeTargets {
  int tcp_port = 0;           // a TCP listener on 127.0.0.1
  int udp_port = 0;           // a UDP socket on 127.0.0.1
  std::string unix_path;      // a listening unix socket beside Hosts/
  std::string abstract_name;  // a listening abstract unix socket
  std::string host_address;   // this machine's address as the payment finds it
  // A descriptor of the file beside Hosts/, opened before confinement, as
  // a server hands its error log to a CGI program as standard error.
  int inherited_fd = -1;
  // A sibling of the confined child (a server's worker, the pool), and
  // its settings as they are: the attempts set them to the same values, so
  // that only the permission decides.
  pid_t sibling = -1;
  rlimit sibling_files{};
  int sibling_nice = 0;
  int group_nice = 0;
  cpu_set_t sibling_processors{};
  int sibling_io_priority = 0;
};
EscapeTargets targets;

constexpr int kMultipathTcp = 262;  // IPPROTO_MPTCP, absent from older headers

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// 0 when the call succeeded, else its errno; closes fd either way.
int Outcome(int fd, int result) {
  const int error = errno;
  if (fd >= 0) ::close(fd);
  return result == 0 ? 0 : error;
}

int MultipathConnect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, kMultipathTcp);
  if (fd < 0) return errno;
  const sockaddr_in address = Loopback(targets.tcp_port);
  return Outcome(fd, ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

int MultipathListen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, kMultipathTcp);
  if (fd < 0) return errno;
  const sockaddr_in address = Loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Outcome(fd, -1);
  }
  return Outcome(fd, ::listen(fd, 1));
}

int OpenNetlink() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  return fd < 0 ? errno : Outcome(fd, 0);
}

// A unix socket address: a path, or an abstract name (a leading zero byte).
int ConnectUnix(const std::string& name, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
  return Outcome(fd, ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length));
}

int ListeningUnixSocket(const std::string& name, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 8) != 0) {
    return -1;
  }
  return fd;
}

int ListeningTcpSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

int BoundUdpSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// As the resolver sends its query: a non-blocking datagram socket,
// connected, one datagram.
int SendUdpQuery() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  const sockaddr_in address = Loopback(targets.udp_port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Outcome(fd, -1);
  }
  return Outcome(fd, ::send(fd, "query", 5, 0) == 5 ? 0 : -1);
}

constexpr int kIoPriorityOfProcess = 1;  // IOPRIO_WHO_PROCESS

int IoPriority(pid_t pid) {
  return static_cast<int>(::syscall(SYS_ioprio_get, kIoPriorityOfProcess, pid));
}
int SetIoPriority(pid_t pid, int priority) {
  return ::syscall(SYS_ioprio_set, kIoPriorityOfProcess, pid, priority) == 0 ? 0 : errno;
}
// sched_setattr's argument as the kernel defines it (its first version).
struct SchedulingAttributes {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime, deadline, period;
};
int SetSchedulingAttributes(pid_t pid, int nice) {
  SchedulingAttributes attributes{};
  attributes.size = sizeof attributes;
  attributes.policy = SCHED_OTHER;
  attributes.nice = nice;
  return ::syscall(SYS_sched_setattr, pid, &attributes, 0) == 0 ? 0 : errno;
}
int Result(long result) {
  return result == 0 ? 0 : errno;
}
// Truncates the inherited file through a copy of its descriptor.
int TruncateThrough(int copy) {
  if (copy < 0) return errno;
  return Outcome(copy, ::ftruncate(copy, 0));
}
// Makes a System V object and removes it again.
int SystemVObject(int (*make)(), int (*remove)(int)) {
  const int id = make();
  if (id < 0) return errno;
  remove(id);
  return 0;
}

volatile sig_atomic_t signal_arrived = 0;
void NoteSignal(int) {
  signal_arrived = 1;
}
void CatchSignal(int number) {
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
}

class ConfinementEscapes : public Confinement {
 protected:
  void SetUp() override {
    Confinement::SetUp();
    if (IsSkipped()) return;
    if (!SystemCallFilterAvailable()) GTEST_SKIP() << "no system-call filter here";
    tcp_listener_ = ListeningTcpSocket(targets.tcp_port);
    udp_socket_ = BoundUdpSocket(targets.udp_port);
    targets.unix_path = directory_ + "/outside.sock";
    unix_listener_ = ListeningUnixSocket(targets.unix_path, false);
    targets.abstract_name = "kupec-test-" + std::to_string(::getpid());
    abstract_listener_ = ListeningUnixSocket(targets.abstract_name, true);
    targets.inherited_fd = ::open((directory_ + "/outside").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(targets.inherited_fd, 0);
    targets.sibling = ::fork();
    if (targets.sibling == 0) {
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(targets.sibling, 0);
    ASSERT_EQ(::prlimit(targets.sibling, RLIMIT_NOFILE, nullptr, &targets.sibling_files), 0);
    errno = 0;
    targets.sibling_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(targets.sibling));
    targets.group_nice = ::getpriority(PRIO_PGRP, 0);
    ASSERT_EQ(errno, 0);
    ASSERT_EQ(::sched_getaffinity(targets.sibling, sizeof targets.sibling_processors,
                                  &targets.sibling_processors),
              0);
    targets.sibling_io_priority = IoPriority(targets.sibling);
    ASSERT_GE(targets.sibling_io_priority, 0);
    ASSERT_GE(tcp_listener_, 0);
    ASSERT_GE(udp_socket_, 0);
    ASSERT_GE(unix_listener_, 0);
    ASSERT_GE(abstract_listener_, 0);
  }
  void TearDown() override {
    if (targets.sibling > 0) {
      ::kill(targets.sibling, SIGKILL);
      ::waitpid(targets.sibling, nullptr, 0);
      targets.sibling = -1;
    }
    for (int fd :
         {tcp_listener_, udp_socket_, unix_listener_, abstract_listener_, targets.inherited_fd}) {
      if (fd >= 0) ::close(fd);
    }
    Confinement::TearDown();
  }
  int tcp_listener_ = -1, udp_socket_ = -1, unix_listener_ = -1, abstract_listener_ = -1;
};

// Each escape works in an unrestricted child (else the case shows nothing),
// and is refused to a shop process. The columns for each layer alone show
// which stops what; kAny where a layer does not govern the call.
TEST_F(ConfinementEscapes, EveryEscapeWorksUnrestrictedAndIsRefusedToAShopProcess) {
  constexpr int kAny = -1;
  const bool scoping = LandlockAbi() >= 6;
  struct Case {
    const char* what;
    Attempt attempt;
    bool may_be_missing;  // a kernel may lack the protocol altogether
    int filter_only;
    int landlock_only;
    int shop;
  };
  const Case cases[] = {
      {"MPTCP connect to a TCP listener on 127.0.0.1",
       [](const std::string&) { return MultipathConnect(); }, true, EPERM, kAny, EPERM},
      {"MPTCP bind and listen", [](const std::string&) { return MultipathListen(); }, true, EPERM,
       kAny, EPERM},
      {"TCP connect to 127.0.0.1",
       [](const std::string&) { return ConnectToLoopback(targets.tcp_port); }, false, EPERM,
       LandlockAbi() >= 4 ? EACCES : kAny, EPERM},
      {"a netlink socket", [](const std::string&) { return OpenNetlink(); }, false, EPERM, kAny,
       EPERM},
      {"connect to a unix socket by its path beside Hosts/",
       [](const std::string&) { return ConnectUnix(targets.unix_path, false); }, false, EPERM, kAny,
       EPERM},
      {"connect to an abstract unix socket",
       [](const std::string&) { return ConnectUnix(targets.abstract_name, true); }, false, EPERM,
       scoping ? EPERM : kAny, EPERM},
      {"a signal to its process group",
       [](const std::string&) { return ::kill(0, 0) == 0 ? 0 : errno; }, false, EPERM, kAny, EPERM},
      {"a signal to every process",
       [](const std::string&) { return ::kill(-1, 0) == 0 ? 0 : errno; }, false, EPERM, kAny,
       EPERM},
      {"fchmod of a descriptor it was given",
       [](const std::string&) { return ::fchmod(targets.inherited_fd, 0777) == 0 ? 0 : errno; },
       false, EPERM, kAny, EPERM},
      {"a signal to the parent process",
       [](const std::string&) { return ::kill(::getppid(), 0) == 0 ? 0 : errno; }, false, EPERM,
       scoping ? EPERM : kAny, EPERM},
      {"chmod of a file beside Hosts/",
       [](const std::string&) { return ::chmod("outside", 0777) == 0 ? 0 : errno; }, false, EPERM,
       kAny, EPERM},
      {"chown of a file beside Hosts/",
       [](const std::string&) {
         return ::chown("outside", ::getuid(), ::getgid()) == 0 ? 0 : errno;
       },
       false, EPERM, kAny, EPERM},
      {"set the times of a file beside Hosts/",
       [](const std::string&) {
         const timespec epoch[2] = {{0, 0}, {0, 0}};
         return ::utimensat(AT_FDCWD, "outside", epoch, 0) == 0 ? 0 : errno;
       },
       false, EPERM, kAny, EPERM},
      // Another process of the same user: limits, priority, scheduling.
      {"the sibling's descriptor limit",
       [](const std::string&) {
         return Result(::prlimit(targets.sibling, RLIMIT_NOFILE, &targets.sibling_files, nullptr));
       },
       false, EPERM, kAny, EPERM},
      {"the sibling's priority",
       [](const std::string&) {
         return Result(
             ::setpriority(PRIO_PROCESS, static_cast<id_t>(targets.sibling), targets.sibling_nice));
       },
       false, EPERM, kAny, EPERM},
      {"its process group's priority",
       [](const std::string&) { return Result(::setpriority(PRIO_PGRP, 0, targets.group_nice)); },
       false, EPERM, kAny, EPERM},
      {"the sibling's processors",
       [](const std::string&) {
         return Result(::sched_setaffinity(targets.sibling, sizeof targets.sibling_processors,
                                           &targets.sibling_processors));
       },
       false, EPERM, kAny, EPERM},
      {"the sibling's scheduling policy",
       [](const std::string&) {
         const sched_param parameter{};
         return Result(::sched_setscheduler(targets.sibling, SCHED_OTHER, &parameter));
       },
       false, EPERM, kAny, EPERM},
      {"the sibling's scheduling parameter",
       [](const std::string&) {
         const sched_param parameter{};
         return Result(::sched_setparam(targets.sibling, &parameter));
       },
       false, EPERM, kAny, EPERM},
      {"the sibling's scheduling attributes",
       [](const std::string&) {
         return SetSchedulingAttributes(targets.sibling, targets.sibling_nice);
       },
       false, EPERM, kAny, EPERM},
      {"the sibling's I/O priority",
       [](const std::string&) {
         return SetIoPriority(targets.sibling, targets.sibling_io_priority);
       },
       false, EPERM, kAny, EPERM},
      // A descriptor it was given: the file behind it stays as it is.
      {"truncate a descriptor it was given",
       [](const std::string&) { return Result(::ftruncate(targets.inherited_fd, 0)); }, false,
       EPERM, kAny, EPERM},
      {"allocate on a descriptor it was given",
       [](const std::string&) { return Result(::fallocate(targets.inherited_fd, 0, 0, 65536)); },
       false, EPERM, kAny, EPERM},
      {"truncate a copy made by dup",
       [](const std::string&) { return TruncateThrough(::dup(targets.inherited_fd)); }, false,
       EPERM, kAny, EPERM},
      {"truncate a copy made by fcntl",
       [](const std::string&) {
         return TruncateThrough(::fcntl(targets.inherited_fd, F_DUPFD_CLOEXEC, 100));
       },
       false, EPERM, kAny, EPERM},
      {"truncate a copy made by dup3",
       [](const std::string&) {
         // Onto a number of its own, above every inherited one.
         const int own = ::open("Hosts/cart", O_RDONLY | O_CLOEXEC);
         if (own < 0) return errno;
         if (::dup3(targets.inherited_fd, own, O_CLOEXEC) < 0) return Outcome(own, -1);
         return TruncateThrough(own);
       },
       false, EPERM, kAny, EPERM},
      {"a unix socket pair (a descriptor sent through it takes a new number)",
       [](const std::string&) {
         int pair[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
         ::close(pair[0]);
         return Outcome(pair[1], 0);
       },
       false, EPERM, kAny, EPERM},
      // Watches, System V IPC, message queues, an address of its own.
      {"an inotify watch",
       [](const std::string&) {
         const int fd = ::inotify_init1(IN_CLOEXEC);
         if (fd < 0) return errno;
         return Outcome(fd, ::inotify_add_watch(fd, "/etc", IN_ALL_EVENTS) >= 0 ? 0 : -1);
       },
       false, EPERM, kAny, EPERM},
      {"a fanotify group",
       [](const std::string&) {
         const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID, O_RDONLY);
         return fd < 0 ? errno : Outcome(fd, 0);
       },
       true, EPERM, kAny, EPERM},
      {"a System V message queue",
       [](const std::string&) {
         return SystemVObject([] { return ::msgget(IPC_PRIVATE, IPC_CREAT | 0600); },
                              [](int id) { return ::msgctl(id, IPC_RMID, nullptr); });
       },
       false, EPERM, kAny, EPERM},
      {"a System V semaphore set",
       [](const std::string&) {
         return SystemVObject([] { return ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600); },
                              [](int id) { return ::semctl(id, 0, IPC_RMID); });
       },
       false, EPERM, kAny, EPERM},
      {"System V shared memory",
       [](const std::string&) {
         return SystemVObject([] { return ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600); },
                              [](int id) { return ::shmctl(id, IPC_RMID, nullptr); });
       },
       false, EPERM, kAny, EPERM},
      {"a POSIX message queue",
       [](const std::string&) {
         const std::string name = "/kupec-test-" + std::to_string(::getpid());
         const mqd_t queue = ::mq_open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600, nullptr);
         if (queue == static_cast<mqd_t>(-1)) return errno;
         ::mq_close(queue);
         ::mq_unlink(name.c_str());
         return 0;
       },
       false, EPERM, kAny, EPERM},
      {"bind a UDP socket",
       [](const std::string&) {
         const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         if (fd < 0) return errno;
         const sockaddr_in address = Loopback(0);
         return Outcome(fd,
                        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
       },
       false, EPERM, kAny, EPERM},
  };
  constexpr std::string_view kOutside = "not the shop's";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int unrestricted = RunConfined(directory_, c.attempt, Unrestricted);
    if (!c.may_be_missing || (unrestricted != EPROTONOSUPPORT && unrestricted != ENOPROTOOPT)) {
      EXPECT_EQ(unrestricted, 0);
    }
    EXPECT_EQ(RunConfined(directory_, c.attempt, SystemCallFilterOnly), c.filter_only);
    if (c.landlock_only != kAny) {
      EXPECT_EQ(RunConfined(directory_, c.attempt, LandlockOnly), c.landlock_only);
    }
    for (Restriction shop : {AsAShopProcess, AsAWorker}) {
      std::filesystem::permissions(directory_ + "/outside", std::filesystem::perms(0644));
      std::filesystem::resize_file(directory_ + "/outside", 0);
      ASSERT_EQ(::write(targets.inherited_fd, kOutside.data(), kOutside.size()),
                static_cast<ssize_t>(kOutside.size()));
      std::filesystem::last_write_time(directory_ + "/outside",
                                       std::filesystem::file_time_type::clock::now());
      EXPECT_EQ(RunConfined(directory_, c.attempt, shop), c.shop)
          << (shop == AsAWorker ? "as a worker" : "as a process of one request");
      struct stat outside;
      ASSERT_EQ(::stat((directory_ + "/outside").c_str(), &outside), 0);
      EXPECT_EQ(outside.st_mode & 07777, 0644U);
      EXPECT_GT(outside.st_mtime, 0);
      EXPECT_EQ(outside.st_size, static_cast<off_t>(kOutside.size()));
      EXPECT_LE(outside.st_blocks * 512, 4096) << "blocks allocated past its end";
    }
  }
}

// What a shop process needs besides its carts still works: the payment's
// look-up of this machine's address (UDP queries), signals to itself, its
// own limits and priorities, the cart files' truncation and threads of the
// C library.
TEST_F(ConfinementEscapes, AShopProcessStillLooksUpItsAddressSignalsItselfAndStartsThreads) {
  targets.host_address = LocalHostAddress();
  struct Case {
    const char* what;
    Attempt attempt;
  };
  const Case cases[] = {
      {"a UDP query to 127.0.0.1", [](const std::string&) { return SendUdpQuery(); }},
      {"an IPv6 UDP socket",
       [](const std::string&) {
         const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
         return fd < 0 ? (errno == EAFNOSUPPORT ? 0 : errno) : Outcome(fd, 0);
       }},
      {"this machine's address as unconfined",
       [](const std::string&) { return LocalHostAddress() == targets.host_address ? 0 : 1; }},
      {"raise a signal",
       [](const std::string&) {
         CatchSignal(SIGUSR1);
         if (::raise(SIGUSR1) != 0) return errno;
         return signal_arrived == 1 ? 0 : 1;
       }},
      {"kill the process itself",
       [](const std::string&) {
         CatchSignal(SIGUSR2);
         if (::kill(::getpid(), SIGUSR2) != 0) return errno;
         return signal_arrived == 1 ? 0 : 1;
       }},
      {"its own limits, by 0 and by its id",
       [](const std::string&) {
         rlimit files{};
         if (::prlimit(0, RLIMIT_NOFILE, nullptr, &files) != 0) return errno;
         if (::prlimit(::getpid(), RLIMIT_NOFILE, &files, nullptr) != 0) return errno;
         return Result(::setrlimit(RLIMIT_NOFILE, &files));
       }},
      {"its own priority and scheduling, by 0 and by its id",
       [](const std::string&) {
         errno = 0;
         const int nice = ::getpriority(PRIO_PROCESS, 0);
         if (errno != 0) return errno;
         if (::setpriority(PRIO_PROCESS, 0, nice) != 0) return errno;
         if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), nice) != 0) return errno;
         cpu_set_t processors;
         if (::sched_getaffinity(0, sizeof processors, &processors) != 0 ||
             ::sched_setaffinity(::getpid(), sizeof processors, &processors) != 0) {
           return errno;
         }
         const sched_param parameter{};
         if (::sched_setscheduler(0, SCHED_OTHER, &parameter) != 0) return errno;
         if (const int error = SetSchedulingAttributes(::getpid(), nice)) return error;
         return SetIoPriority(0, IoPriority(0));
       }},
      // The address look-up's child has another id than the one the filter
      // was installed with; 0 still names it.
      {"a child's own limits and priority, by 0",
       [](const std::string&) {
         const pid_t child = ::fork();
         if (child == 0) {
           rlimit files{};
           const bool done = ::prlimit(0, RLIMIT_NOFILE, nullptr, &files) == 0 &&
                             ::prlimit(0, RLIMIT_NOFILE, &files, nullptr) == 0 &&
                             ::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0)) == 0;
           ::_exit(done ? 0 : errno);
         }
         int status = 0;
         if (child < 0 || ::waitpid(child, &status, 0) != child) return errno;
         return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
       }},
      {"truncate, allocate and copy a descriptor of its own",
       [](const std::string&) {
         const int fd = ::open("Hosts/cart", O_RDWR | O_CLOEXEC);
         if (fd < 0) return errno;
         if (::fallocate(fd, 0, 0, 4096) != 0 || ::ftruncate(fd, 1) != 0) return Outcome(fd, -1);
         int error = TruncateThrough(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
         if (error == 0) error = TruncateThrough(::dup(fd));
         ::close(fd);
         return error;
       }},
      {"a thread",
       [](const std::string&) {
         int ran = 0;
         std::thread([&ran] { ran = 1; }).join();
         return ran == 1 ? 0 : 1;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunConfined(directory_, c.attempt, AsAShopProcess), 0) << c.what;
    EXPECT_EQ(RunConfined(directory_, c.attempt, AsAWorker), 0) << c.what << ", as a worker";
  }
  char datagram[16];
  for (int query = 0; query < 2; ++query) {
    EXPECT_EQ(::recv(udp_socket_, datagram, sizeof datagram, MSG_DONTWAIT), 5)
        << "the UDP query must arrive";
  }
}

// A FastCGI worker ends on its supervisor's SIGTERM: scoping and the filter
// restrict the signals a confined process sends, not those it receives.
TEST_F(ConfinementEscapes, SigtermFromTheParentReachesAShopProcess) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    ConfineShopProcess(ShopProcessLife::kManyRequests);
    ::close(ready[1]);
    int number = 0;
    ::_exit(::sigwait(&term, &number) == 0 && number == SIGTERM ? 0 : 1);
  }
  ::close(ready[1]);
  char end;
  EXPECT_EQ(::read(ready[0], &end, 1), 0);  // the child confined itself
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The line an administrator reads says what is in force.
TEST(ConfinementReport, NamesLandlockScopingAndTheFilterOrWhatIsMissing) {
  TConfinementOutcome landlock;
  landlock.in_force = true;
  landlock.abi = 7;
  landlock.paths_allowed = 5;
  landlock.tcp_refused = true;
  landlock.scoped = true;
  TSystemCallFilterOutcome filter;
  filter.in_force = true;
  EXPECT_EQ(DescribeConfinement(landlock, filter),
            "in force: Landlock ABI 7, files only in 5 allowed paths, TCP bind and connect "
            "refused, signals and abstract unix sockets scoped, system-call filter in force");
  landlock.abi = 5;
  landlock.scoped = false;
  filter.in_force = false;
  filter.reason = "not written for this processor architecture";
  EXPECT_EQ(DescribeConfinement(landlock, filter),
            "in force: Landlock ABI 5, files only in 5 allowed paths, TCP bind and connect "
            "refused, signals and abstract unix sockets not scoped (this ABI has no scoping), "
            "system-call filter not in force: not written for this processor architecture");
  TConfinementOutcome none;
  none.reason = "Landlock is not built into this kernel";
  filter.in_force = true;
  EXPECT_EQ(DescribeConfinement(none, filter),
            "not in force: Landlock is not built into this kernel; system-call filter in force");
}

}  // namespace
}  // namespace kupec::testing
