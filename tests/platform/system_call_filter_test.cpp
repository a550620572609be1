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
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kupec::testing {
namespace {

constexpr uint32_t kAllowed = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefused = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kUnknown = SECCOMP_RET_ERRNO | ENOSYS;

// How far a jump of the filter's kinds moves on from the next instruction,
// by the accumulator; nothing for an instruction that is no such jump.
std::optional<uint32_t> JumpOffset(const sock_filter& op, uint32_t accumulator) {
  switch (op.code) {
    case BPF_JMP | BPF_JA:
      return op.k;
    case BPF_JMP | BPF_JEQ | BPF_K:
      return accumulator == op.k ? op.jt : op.jf;
    case BPF_JMP | BPF_JGE | BPF_K:
      return accumulator >= op.k ? op.jt : op.jf;
    case BPF_JMP | BPF_JGT | BPF_K:
      return accumulator > op.k ? op.jt : op.jf;
    case BPF_JMP | BPF_JSET | BPF_K:
      return (accumulator & op.k) != 0 ? op.jt : op.jf;
    default:
      return std::nullopt;
  }
}

// Classic BPF as seccomp runs it, for the instructions the filter uses. No
// answer when the program does something else or runs off its end.
std::optional<uint32_t> Verdict(const std::vector<sock_filter>& program, const seccomp_data& data) {
  uint32_t accumulator = 0;
  uint32_t index = 0;
  for (size_t at = 0; at < program.size(); ++at) {
    const sock_filter& op = program[at];
    if (const std::optional<uint32_t> jump = JumpOffset(op, accumulator)) {
      at += *jump;
      continue;
    }
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (op.k + 4 > sizeof data) return std::nullopt;
        std::memcpy(&accumulator, reinterpret_cast<const char*>(&data) + op.k, 4);
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        accumulator &= op.k;
        break;
      case BPF_MISC | BPF_TAX:
        index = accumulator;
        break;
      case BPF_MISC | BPF_TXA:
        accumulator = index;
        break;
      case BPF_RET | BPF_K:
        return op.k;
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

// The rules the filter is built from, stated apart from the program: what
// each call number and its arguments get. An argument the kernel takes as a
// 32-bit int counts by its low half, as the filter compares it.
uint32_t ExpectedVerdict(const TSystemCallFilterRules& rules, uint32_t own_process,
                         const seccomp_data& call) {
  // x32's numbers carry a high bit, and none of the kernel's own reach it.
  if (call.arch != AUDIT_ARCH_X86_64 || static_cast<uint32_t>(call.nr) >= __X32_SYSCALL_BIT) {
    return kRefused;
  }
  const auto low = [&call](int index) { return static_cast<uint32_t>(call.args[index]); };
  const auto caller = [&](int index) { return low(index) == 0 || low(index) == own_process; };
  const auto own_descriptor = [&](int index) {
    const uint32_t fd = low(index);
    if (fd < 3 && (rules.closed_standard_streams & (1u << fd)) != 0) return true;
    return fd >= static_cast<uint32_t>(rules.inherited_descriptors);
  };
  const auto answer = [](bool allowed) { return allowed ? kAllowed : kRefused; };
  const std::span<const int> refused = AlwaysRefusedSystemCalls();
  if (std::find(refused.begin(), refused.end(), call.nr) != refused.end()) return kRefused;
  switch (call.nr) {
    case SYS_kill:
    case SYS_tkill:
    case SYS_tgkill:
    case SYS_rt_sigqueueinfo:
    case SYS_rt_tgsigqueueinfo:
      return answer(low(0) == own_process);
    case SYS_ptrace:
      return answer(rules.allow_tracing_of_itself && low(1) == own_process);
    case SYS_personality:
      return answer(low(0) == 0xffffffff);
    case SYS_prlimit64:
    case SYS_sched_setaffinity:
    case SYS_sched_setscheduler:
    case SYS_sched_setparam:
    case SYS_sched_setattr:
    case SYS_migrate_pages:
    case SYS_move_pages:
    case SYS_get_robust_list:
      return answer(caller(0));
    case SYS_setpriority:
      return answer(low(0) == PRIO_PROCESS && caller(1));
    case SYS_ioprio_set:
      return answer(low(0) == 1 && caller(1));  // IOPRIO_WHO_PROCESS
    case SYS_ftruncate:
    case SYS_fallocate:
    case SYS_dup:
    case SYS_dup2:
    case SYS_dup3:
      return answer(own_descriptor(0));
    case SYS_fcntl:
      return answer((low(1) != F_DUPFD && low(1) != F_DUPFD_CLOEXEC) || own_descriptor(0));
    case SYS_socket:
      return answer((low(0) == AF_INET || low(0) == AF_INET6) &&
                    (low(1) & ~static_cast<uint32_t>(SOCK_CLOEXEC | SOCK_NONBLOCK)) == SOCK_DGRAM &&
                    (low(2) == 0 || low(2) == IPPROTO_UDP));
    case SYS_clone:
      return answer((low(0) & (CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                               CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET)) == 0);
    case SYS_clone3:
      return kUnknown;
    case SYS_ioctl:
      return answer(low(1) != TIOCSTI && low(1) != TIOCLINUX);
    default:
      return kAllowed;
  }
}

// Call numbers whose arguments decide, for which every combination of the
// argument values below is tried.
const int kArgumentCalls[] = {
    // Signals, tracing and the personality go to the process itself.
    SYS_kill, SYS_tkill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo, SYS_ptrace,
    SYS_personality,
    // Limits, priorities and scheduling of the caller only.
    SYS_prlimit64, SYS_sched_setaffinity, SYS_sched_setscheduler, SYS_sched_setparam,
    SYS_sched_setattr, SYS_migrate_pages, SYS_move_pages, SYS_get_robust_list, SYS_setpriority,
    SYS_ioprio_set,
    // Inherited descriptors.
    SYS_ftruncate, SYS_fallocate, SYS_dup, SYS_dup2, SYS_dup3, SYS_fcntl,
    // Sockets, children and terminals.
    SYS_socket, SYS_clone, SYS_clone3, SYS_ioctl};

// Numbers past the kernel's own calls: the x32 bit and its neighbours, the
// top of the range.
const uint32_t kFarNumbers[] = {
    // Past the kernel's own.
    1024, 4095, 100000,
    // Around x32's bit.
    __X32_SYSCALL_BIT - 1, __X32_SYSCALL_BIT, __X32_SYSCALL_BIT | SYS_read,
    __X32_SYSCALL_BIT | SYS_socket,
    // The top of the range.
    0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};

TEST(SystemCallFilter, EveryCallAndArgumentGetsWhatTheRulesSay) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  // Values that each argument check tells apart, and their neighbours.
  const std::vector<uint64_t> values = {
      // Descriptors, commands, kinds of target, families.
      0, 1, 2, 3, 4, 5, AF_INET6, F_DUPFD_CLOEXEC,
      // Socket types and protocols.
      SOCK_DGRAM | SOCK_CLOEXEC, SOCK_DGRAM | SOCK_NONBLOCK | 0x100, IPPROTO_UDP, 262,
      // Terminal requests, clone's flags.
      TIOCSTI, TIOCLINUX, TIOCGWINSZ, CLONE_NEWUSER, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND,
      // Process ids; the high half of an argument is not looked at.
      self, self + 1, self | (uint64_t{1} << 32), 0xffffffff, ~uint64_t{0}};
  struct Variant {
    const char* what;
    TSystemCallFilterRules rules;
  };
  const Variant variants[] = {
      {"nothing inherited", {}},
      {"four descriptors inherited", {.inherited_descriptors = 4}},
      {"input closed", {.inherited_descriptors = 4, .closed_standard_streams = 1}},
      {"input and error closed", {.inherited_descriptors = 7, .closed_standard_streams = 5}},
      {"tracing of itself", {.allow_tracing_of_itself = true, .inherited_descriptors = 3}},
  };
  // Each with the layout of a process of one request and the other.
  std::vector<std::pair<Variant, bool>> layouts;
  for (const Variant& variant : variants) {
    layouts.emplace_back(variant, false);
    layouts.emplace_back(variant, true);
  }
  for (const auto& [variant, one_request] : layouts) {
    SCOPED_TRACE(std::string(variant.what) + (one_request ? ", one request" : ""));
    TSystemCallFilterRules rules = variant.rules;
    rules.answers_one_request = one_request;
    const std::vector<sock_filter> program = SystemCallFilterProgram(rules);
    ASSERT_FALSE(program.empty());
    int wrong = 0;
    const auto expect = [&](const seccomp_data& call) {
      const std::optional<uint32_t> verdict = Verdict(program, call);
      const uint32_t expected = ExpectedVerdict(rules, self, call);
      if (verdict == expected || ++wrong > 20) return;
      ADD_FAILURE() << "call " << static_cast<uint32_t>(call.nr) << " (arch " << std::hex
                    << call.arch << std::dec << ") with " << call.args[0] << ", " << call.args[1]
                    << ", " << call.args[2] << ": "
                    << (verdict ? std::to_string(*verdict) : "no answer") << ", the rules say "
                    << expected;
    };
    for (int number : kArgumentCalls) {
      for (uint64_t a0 : values) {
        for (uint64_t a1 : values) {
          for (uint64_t a2 : values) expect(Call(number, a0, a1, a2));
        }
      }
    }
    // Every other number, with a few argument sets that would each pass one
    // of the checks above: none of them may matter.
    std::vector<uint32_t> numbers;
    for (uint32_t number = 0; number < 1024; ++number) numbers.push_back(number);
    numbers.insert(numbers.end(), std::begin(kFarNumbers), std::end(kFarNumbers));
    for (uint32_t number : numbers) {
      for (const auto& [a0, a1, a2] : {std::tuple<uint64_t, uint64_t, uint64_t>{0, 0, 0},
                                       {self, 0, 0},
                                       {0, self, 0},
                                       {AF_INET, SOCK_DGRAM, 0},
                                       {0xffffffff, 1, IPPROTO_UDP},
                                       {1, PRIO_PROCESS, 5}}) {
        seccomp_data call = Call(static_cast<int>(number), a0, a1, a2);
        expect(call);
        // The same call from another architecture's numbering.
        call.arch = AUDIT_ARCH_I386;
        expect(call);
      }
    }
    seccomp_data no_architecture = Call(SYS_read);
    no_architecture.arch = 0;
    expect(no_architecture);
  }
}

// What the kernel does on installing the filter: it walks the program for
// each call number of each architecture it knows, following only what does
// not depend on the arguments, and lets a call that reaches "allow" that
// way through without running the filter again. No answer when the walk
// meets anything else (an argument's load, an instruction it does not
// follow); the number of instructions walked either way.
struct TConstantWalk {
  std::optional<uint32_t> verdict;
  int instructions = 0;
};

TConstantWalk WalkWithoutArguments(const std::vector<sock_filter>& program, uint32_t number,
                                   uint32_t arch) {
  TConstantWalk walk;
  uint32_t accumulator = 0;
  for (size_t at = 0; at < program.size(); ++at) {
    const sock_filter& op = program[at];
    ++walk.instructions;
    if (const std::optional<uint32_t> jump = JumpOffset(op, accumulator)) {
      at += *jump;
      continue;
    }
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (op.k == offsetof(seccomp_data, nr)) {
          accumulator = number;
        } else if (op.k == offsetof(seccomp_data, arch)) {
          accumulator = arch;
        } else {
          return walk;
        }
        break;
      case BPF_RET | BPF_K:
        walk.verdict = op.k;
        return walk;
      case BPF_ALU | BPF_AND | BPF_K:
        accumulator &= op.k;
        break;
      default:
        return walk;
    }
  }
  return walk;
}

TEST(SystemCallFilter, KernelLetsCallsWithoutChecksThroughUnfiltered) {
  const std::vector<sock_filter> program = SystemCallFilterProgram({.inherited_descriptors = 3});
  ASSERT_FALSE(program.empty());
  const std::span<const int> refused = AlwaysRefusedSystemCalls();
  int longest = 0;
  for (uint32_t number = 0; number < 512; ++number) {
    const TConstantWalk walk = WalkWithoutArguments(program, number, AUDIT_ARCH_X86_64);
    longest = std::max(longest, walk.instructions);
    const bool checked = std::find(std::begin(kArgumentCalls), std::end(kArgumentCalls), number) !=
                             std::end(kArgumentCalls) ||
                         std::find(refused.begin(), refused.end(), number) != refused.end();
    // A call the filter allows whatever its arguments runs no filter at
    // all; one whose arguments are looked at, or that is refused, always
    // runs it.
    EXPECT_EQ(walk.verdict == kAllowed, !checked) << "call " << number;
    // Another architecture's numbering is refused at the first check.
    EXPECT_EQ(WalkWithoutArguments(program, number, AUDIT_ARCH_I386).verdict, kRefused)
        << "call " << number;
  }
  // The kernel walks this for every number when the filter is installed:
  // a lookup by halving, not one comparison after another.
  EXPECT_LE(longest, 24);
}

// A process of one request makes too few calls afterwards for the walk to
// pay: it learns nothing, and stops at once, for every number of either
// architecture; every call then runs the filter, which answers as above.
TEST(SystemCallFilter, KernelWalksNoFurtherThanTheStartForAProcessOfOneRequest) {
  const std::vector<sock_filter> program =
      SystemCallFilterProgram({.inherited_descriptors = 3, .answers_one_request = true});
  ASSERT_FALSE(program.empty());
  for (uint32_t number = 0; number < 512; ++number) {
    for (uint32_t arch : {uint32_t{AUDIT_ARCH_X86_64}, uint32_t{AUDIT_ARCH_I386}}) {
      const TConstantWalk walk = WalkWithoutArguments(program, number, arch);
      EXPECT_EQ(walk.verdict, std::nullopt) << "call " << number;
      EXPECT_EQ(walk.instructions, 1) << "call " << number;
    }
  }
  EXPECT_EQ(Verdict(program, Call(SYS_read)), kAllowed);
  EXPECT_EQ(Verdict(program, Call(SYS_chmod)), kRefused);
}

}  // namespace
}  // namespace kupec::testing
#endif
