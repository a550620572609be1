// The system-call filter's program, run here over every call number as the
// kernel runs it, so that a call the lookup misroutes shows up whatever the
// machine lets a test try for real.
#include "platform/system_call_filter.h"

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace kupec::testing {
namespace {

constexpr uint32_t kAllowed = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefused = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kUnknown = SECCOMP_RET_ERRNO | ENOSYS;

// Classic BPF as seccomp runs it, for the instructions the filter uses. No
// answer when the program does something else or runs off its end.
std::optional<uint32_t> Verdict(const std::vector<sock_filter>& program, const seccomp_data& data) {
  uint32_t accumulator = 0;
  for (size_t at = 0; at < program.size(); ++at) {
    const sock_filter& op = program[at];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (op.k + 4 > sizeof data) return std::nullopt;
        std::memcpy(&accumulator, reinterpret_cast<const char*>(&data) + op.k, 4);
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        accumulator &= op.k;
        break;
      case BPF_RET | BPF_K:
        return op.k;
      case BPF_JMP | BPF_JA:
        at += op.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        at += accumulator == op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        at += accumulator >= op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        at += (accumulator & op.k) != 0 ? op.jt : op.jf;
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

seccomp_data Call(int number, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0) {
  seccomp_data data{};
  data.nr = number;
  data.arch = AUDIT_ARCH_X86_64;
  data.args[0] = a0;
  data.args[1] = a1;
  data.args[2] = a2;
  return data;
}

TEST(SystemCallFilter, EveryCallNumberGetsItsAnswer) {
  const std::vector<sock_filter> program = SystemCallFilterProgram({});
  ASSERT_FALSE(program.empty());
  const std::span<const int> refused = AlwaysRefusedSystemCalls();
  // Calls whose arguments decide: with all arguments 0 each is refused
  // (no signal to process 0, no family 0 ...) but for clone and ioctl.
  // ioprio_set's kind 0 is none (a process is 1).
  const int by_argument[] = {
      SYS_kill,   SYS_tkill,       SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo,
      SYS_ptrace, SYS_personality, SYS_socket, SYS_ioprio_set};
  int allowed = 0;
  for (int number = 0; number < 1024; ++number) {
    uint32_t expected = kAllowed;
    if (std::find(refused.begin(), refused.end(), number) != refused.end() ||
        std::find(std::begin(by_argument), std::end(by_argument), number) !=
            std::end(by_argument)) {
      expected = kRefused;
    } else if (number == SYS_clone3) {
      expected = kUnknown;
    }
    allowed += expected == kAllowed;
    EXPECT_EQ(Verdict(program, Call(number)), expected) << "call " << number;
  }
  EXPECT_GT(allowed, 900);  // the filter refuses a few calls, not most
}

TEST(SystemCallFilter, ArgumentsDecideTheCallsThatTakeThem) {
  // Descriptors 0 to 3 held when the filter was installed.
  const std::vector<sock_filter> program = SystemCallFilterProgram({.inherited_descriptors = 4});
  ASSERT_FALSE(program.empty());
  const uint64_t self = static_cast<uint64_t>(::getpid());
  const uint64_t other = self + 1;
  struct Case {
    const char* what;
    seccomp_data call;
    uint32_t answer;
  };
  const Case cases[] = {
      {"kill itself", Call(SYS_kill, self), kAllowed},
      {"kill another", Call(SYS_kill, self + 1), kRefused},
      {"tgkill itself", Call(SYS_tgkill, self), kAllowed},
      {"rt_tgsigqueueinfo to another", Call(SYS_rt_tgsigqueueinfo, 1), kRefused},
      {"trace itself (not asked for)", Call(SYS_ptrace, 0, self), kRefused},
      {"personality asked", Call(SYS_personality, 0xffffffff), kAllowed},
      {"personality changed", Call(SYS_personality, 0x0040000), kRefused},
      {"a unix socket pair", Call(SYS_socketpair, AF_UNIX, SOCK_STREAM), kRefused},
      {"UDP over IPv4", Call(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), kAllowed},
      {"UDP over IPv6", Call(SYS_socket, AF_INET6, SOCK_DGRAM, IPPROTO_UDP), kAllowed},
      {"TCP", Call(SYS_socket, AF_INET, SOCK_STREAM, 0), kRefused},
      {"MPTCP", Call(SYS_socket, AF_INET, SOCK_STREAM, 262), kRefused},
      {"a raw socket", Call(SYS_socket, AF_INET, SOCK_RAW, IPPROTO_UDP), kRefused},
      {"a unix socket", Call(SYS_socket, AF_UNIX, SOCK_DGRAM, 0), kRefused},
      {"a thread", Call(SYS_clone, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND), kAllowed},
      {"a new namespace", Call(SYS_clone, CLONE_NEWUSER), kRefused},
      {"a terminal's size", Call(SYS_ioctl, 1, TIOCGWINSZ), kAllowed},
      {"input pushed into a terminal", Call(SYS_ioctl, 0, TIOCSTI), kRefused},
      {"its own limits by 0", Call(SYS_prlimit64, 0, RLIMIT_NOFILE), kAllowed},
      {"its own limits by its id", Call(SYS_prlimit64, self, RLIMIT_NOFILE), kAllowed},
      {"another's limits", Call(SYS_prlimit64, other, RLIMIT_NOFILE), kRefused},
      {"another's affinity", Call(SYS_sched_setaffinity, other), kRefused},
      {"its own scheduling", Call(SYS_sched_setscheduler, 0), kAllowed},
      {"another's scheduling", Call(SYS_sched_setscheduler, other), kRefused},
      {"another's scheduling parameter", Call(SYS_sched_setparam, other), kRefused},
      {"another's scheduling attributes", Call(SYS_sched_setattr, other), kRefused},
      {"another's pages moved", Call(SYS_move_pages, other), kRefused},
      {"its own priority", Call(SYS_setpriority, PRIO_PROCESS, 0), kAllowed},
      {"its own priority by its id", Call(SYS_setpriority, PRIO_PROCESS, self), kAllowed},
      {"another's priority", Call(SYS_setpriority, PRIO_PROCESS, other), kRefused},
      {"its process group's priority", Call(SYS_setpriority, PRIO_PGRP, 0), kRefused},
      {"its user's priority", Call(SYS_setpriority, PRIO_USER, 0), kRefused},
      {"its own I/O priority", Call(SYS_ioprio_set, 1, 0), kAllowed},
      {"another's I/O priority", Call(SYS_ioprio_set, 1, other), kRefused},
      {"its process group's I/O priority", Call(SYS_ioprio_set, 2, 0), kRefused},
      {"its user's I/O priority", Call(SYS_ioprio_set, 3, ::getuid()), kRefused},
      {"truncate standard error", Call(SYS_ftruncate, 2), kRefused},
      {"truncate the last inherited", Call(SYS_ftruncate, 3), kRefused},
      {"truncate its own file", Call(SYS_ftruncate, 4), kAllowed},
      {"allocate on an inherited", Call(SYS_fallocate, 1), kRefused},
      {"allocate on its own", Call(SYS_fallocate, 5), kAllowed},
      {"dup an inherited", Call(SYS_dup, 2), kRefused},
      {"dup2 an inherited", Call(SYS_dup2, 0, 9), kRefused},
      {"dup3 an inherited", Call(SYS_dup3, 3, 9), kRefused},
      {"dup its own", Call(SYS_dup, 4), kAllowed},
      {"F_DUPFD of an inherited", Call(SYS_fcntl, 2, F_DUPFD, 10), kRefused},
      {"F_DUPFD_CLOEXEC of an inherited", Call(SYS_fcntl, 2, F_DUPFD_CLOEXEC), kRefused},
      {"F_DUPFD_CLOEXEC of its own", Call(SYS_fcntl, 6, F_DUPFD_CLOEXEC), kAllowed},
      {"F_SETFL of an inherited", Call(SYS_fcntl, 0, F_SETFL, O_NONBLOCK), kAllowed},
      {"F_GETFD of an inherited", Call(SYS_fcntl, 2, F_GETFD), kAllowed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verdict(program, c.call), c.answer) << c.what;
  }
  seccomp_data other_architecture = Call(SYS_getpid);
  other_architecture.arch = AUDIT_ARCH_I386;
  EXPECT_EQ(Verdict(program, other_architecture), kRefused);
  EXPECT_EQ(Verdict(program, Call(SYS_getpid | __X32_SYSCALL_BIT)), kRefused);
  // A standard stream closed when the filter was installed: what is opened
  // there later is the process's own (a sanitizer moves its /proc reads
  // above the standard streams with dup), the open ones stay inherited.
  const std::vector<sock_filter> input_closed =
      SystemCallFilterProgram({.inherited_descriptors = 4, .closed_standard_streams = 1});
  EXPECT_EQ(Verdict(input_closed, Call(SYS_dup, 0)), kAllowed);
  EXPECT_EQ(Verdict(input_closed, Call(SYS_ftruncate, 0)), kAllowed);
  EXPECT_EQ(Verdict(input_closed, Call(SYS_dup, 1)), kRefused);
  EXPECT_EQ(Verdict(input_closed, Call(SYS_ftruncate, 2)), kRefused);
  EXPECT_EQ(Verdict(input_closed, Call(SYS_fcntl, 3, F_DUPFD_CLOEXEC)), kRefused);
  // A sanitizer's leak checker traces the process itself, nothing else.
  const std::vector<sock_filter> traced =
      SystemCallFilterProgram({.allow_tracing_of_itself = true});
  EXPECT_EQ(Verdict(traced, Call(SYS_ptrace, 0, self)), kAllowed);
  EXPECT_EQ(Verdict(traced, Call(SYS_ptrace, 0, self + 1)), kRefused);
}

}  // namespace
}  // namespace kupec::testing
#endif
