#include "platform/system_call_filter.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#endif

namespace kupec {
namespace {

#if defined(__x86_64__)

// x86_64 numbers of calls newer than the oldest kernel headers the program
// builds with; the numbers of an architecture never change.
constexpr int kFchmodat2 = 452;
constexpr int kSetxattrat = 463;
constexpr int kRemovexattrat = 466;
constexpr int kOpenTreeAttr = 467;
constexpr int kFileSetattr = 469;

// Calls no shop process makes, refused whatever their arguments. Reading a
// file's metadata stays allowed; changing it does not, even through a
// descriptor: the process holds descriptors it did not open under Landlock
// (the server's error log as standard error, for one), and the shop never
// changes a mode, owner, time or extended attribute.
constexpr int kRefusedCalls[] = {
    // Changes to a file's mode, owner, times and extended attributes, which
    // Landlock does not govern.
    SYS_chmod, SYS_fchmod, SYS_fchmodat, kFchmodat2, SYS_chown, SYS_fchown, SYS_lchown,
    SYS_fchownat, SYS_utime, SYS_utimes, SYS_utimensat, SYS_futimesat, SYS_setxattr, SYS_lsetxattr,
    SYS_fsetxattr, kSetxattrat, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr, kRemovexattrat,
    kFileSetattr,
    // Other processes: their memory, their descriptors, signals through
    // process descriptors.
    SYS_process_vm_readv, SYS_process_vm_writev, SYS_pidfd_open, SYS_pidfd_getfd,
    SYS_pidfd_send_signal, SYS_process_madvise, SYS_process_mrelease, SYS_kcmp,
    // Running another program (Landlock refuses execution as well).
    SYS_execve, SYS_execveat,
    // Namespaces, mounts and the root directory.
    SYS_unshare, SYS_setns, SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot, SYS_open_tree,
    kOpenTreeAttr, SYS_move_mount, SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick,
    SYS_mount_setattr,
    // The kernel's larger interfaces, none of which the shop uses.
    SYS_bpf, SYS_perf_event_open, SYS_userfaultfd, SYS_io_uring_setup, SYS_io_uring_enter,
    SYS_io_uring_register, SYS_keyctl, SYS_add_key, SYS_request_key, SYS_modify_ldt,
    SYS_name_to_handle_at, SYS_open_by_handle_at,
    // The machine itself (privileged: these matter when a server runs the
    // shop as root).
    SYS_init_module, SYS_finit_module, SYS_delete_module, SYS_kexec_load, SYS_kexec_file_load,
    SYS_reboot, SYS_swapon, SYS_swapoff, SYS_acct, SYS_quotactl, SYS_quotactl_fd, SYS_syslog,
    SYS_sethostname, SYS_setdomainname, SYS_settimeofday, SYS_clock_settime, SYS_clock_adjtime,
    SYS_iopl, SYS_ioperm, SYS_vhangup,
    // Watching files outside Landlock's sight, and the kernel's shared
    // message queues, semaphores and memory, which outlive the process and
    // reach any process of the same user. The shop uses none of them.
    SYS_inotify_init, SYS_inotify_init1, SYS_inotify_add_watch, SYS_fanotify_init,
    SYS_fanotify_mark, SYS_msgget, SYS_msgsnd, SYS_msgrcv, SYS_msgctl, SYS_semget, SYS_semop,
    SYS_semtimedop, SYS_semctl, SYS_shmget, SYS_shmat, SYS_shmdt, SYS_shmctl, SYS_mq_open,
    SYS_mq_unlink, SYS_mq_timedsend, SYS_mq_timedreceive, SYS_mq_notify, SYS_mq_getsetattr,
    // An address of its own: the resolver's UDP socket needs none (the
    // kernel picks its port), and the shop serves on sockets it was given.
    SYS_bind,
    // A pair of connected unix sockets: the one way left to give an
    // inherited descriptor a new number (SCM_RIGHTS), past the check on
    // inherited descriptors below. The shop makes none.
    SYS_socketpair};

// Calls that change another process's limits, priority, scheduling,
// processor affinity or memory placement when given its id, and the
// calling thread's own with 0. The process's own id is also its main
// thread's. Their reading peers (getpriority, sched_getaffinity, ...)
// change nothing and stay allowed.
constexpr int kOwnProcessOrZeroCalls[] = {
    SYS_prlimit64,     SYS_sched_setaffinity, SYS_sched_setscheduler, SYS_sched_setparam,
    SYS_sched_setattr, SYS_migrate_pages,     SYS_move_pages,         SYS_get_robust_list};

// Signals go to the process itself only (raise and abort send them with
// the process's id); the supervisor's SIGTERM comes in, unaffected.
constexpr int kSignalCalls[] = {SYS_kill, SYS_tkill, SYS_tgkill, SYS_rt_sigqueueinfo,
                                SYS_rt_tgsigqueueinfo};

// Calls that take a kind of target first, then its id: only a single
// process (a thread) given as 0 or the process's own id passes; a process
// group or a user's processes never do.
constexpr uint32_t kPriorityOfProcess = 0;    // PRIO_PROCESS, setpriority
constexpr uint32_t kIoPriorityOfProcess = 1;  // IOPRIO_WHO_PROCESS, ioprio_set

// Calls that give a descriptor's file a new size or blocks, or the
// descriptor a new number (after which the first check would no longer
// know it): refused for descriptors the process held when the filter was
// installed (the server's error log as standard error, among them).
// Landlock's truncation right covers only files opened under it.
constexpr int kNotOnInheritedDescriptors[] = {SYS_ftruncate, SYS_fallocate, SYS_dup, SYS_dup2,
                                              SYS_dup3};

// Namespace flags of clone (CLONE_NEWTIME shares its bit with the exit
// signal there, and is taken only by clone3).
constexpr uint32_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                    CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
// The flags socket takes in its type argument beside the type.
constexpr uint32_t kSocketTypeFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
// personality's argument that only asks.
constexpr uint32_t kPersonalityQuery = 0xffffffff;

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
// clone3 passes its flags in memory, out of the filter's sight: as if the
// kernel had no clone3, so the C library falls back to clone, whose flags
// the filter sees.
constexpr uint32_t kUnknown = SECCOMP_RET_ERRNO | ENOSYS;

// Where a call's number leads: refused outright, or to the instructions
// that look at its arguments. A number in no route is allowed.
enum class TRoute : uint8_t {
  kRefuse,
  kUnknown,
  kOwnProcessOnly,
  kTracing,
  kPersonality,
  kCallerOnly,
  kPriority,
  kIoPriority,
  kNotInherited,
  kFcntl,
  kSocket,
  kClone,
  kIoctl,
};
constexpr size_t kRouteCount = static_cast<size_t>(TRoute::kIoctl) + 1;

struct TCallRoute {
  uint32_t call;
  TRoute route;
};

// Calls with checks of their own.
constexpr TCallRoute kSingleCallRoutes[] = {{SYS_setpriority, TRoute::kPriority},
                                            {SYS_ioprio_set, TRoute::kIoPriority},
                                            {SYS_fcntl, TRoute::kFcntl},
                                            {SYS_ptrace, TRoute::kTracing},
                                            {SYS_personality, TRoute::kPersonality},
                                            {SYS_socket, TRoute::kSocket},
                                            {SYS_clone, TRoute::kClone},
                                            {SYS_clone3, TRoute::kUnknown},
                                            {SYS_ioctl, TRoute::kIoctl}};

// Every routed call, by number; made when the program is compiled.
constexpr auto kCallRoutes = [] {
  std::array<TCallRoute, std::size(kRefusedCalls) + std::size(kSignalCalls) +
                             std::size(kOwnProcessOrZeroCalls) +
                             std::size(kNotOnInheritedDescriptors) + std::size(kSingleCallRoutes)>
      routes{};
  size_t at = 0;
  const auto add = [&](std::span<const int> calls, TRoute route) {
    for (int call : calls) routes[at++] = {static_cast<uint32_t>(call), route};
  };
  add(kRefusedCalls, TRoute::kRefuse);
  add(kSignalCalls, TRoute::kOwnProcessOnly);
  add(kOwnProcessOrZeroCalls, TRoute::kCallerOnly);
  add(kNotOnInheritedDescriptors, TRoute::kNotInherited);
  for (const TCallRoute& route : kSingleCallRoutes) routes[at++] = route;
  std::sort(routes.begin(), routes.end(),
            [](const TCallRoute& a, const TCallRoute& b) { return a.call < b.call; });
  return routes;
}();

constexpr bool EachNumberHasOneRoute() {
  for (size_t at = 1; at < kCallRoutes.size(); ++at) {
    if (kCallRoutes[at].call == kCallRoutes[at - 1].call) return false;
  }
  return true;
}
static_assert(EachNumberHasOneRoute(), "a call number is listed in two tables");

// Consecutive call numbers that take the same route.
struct TCallRun {
  uint32_t first;
  uint32_t last;
  TRoute route;
};

// The routes as runs, and last the numbers from x32's bit up, refused: a
// call of x32's numbering would otherwise slip past every number here.
template <typename Visit>
constexpr void ForEachCallRun(Visit visit) {
  TCallRun run = {kCallRoutes[0].call, kCallRoutes[0].call, kCallRoutes[0].route};
  for (size_t at = 1; at < kCallRoutes.size(); ++at) {
    const TCallRoute& next = kCallRoutes[at];
    if (next.call == run.last + 1 && next.route == run.route) {
      run.last = next.call;
      continue;
    }
    visit(run);
    run = {next.call, next.call, next.route};
  }
  visit(run);
  visit(TCallRun{__X32_SYSCALL_BIT, UINT32_MAX, TRoute::kRefuse});
}

constexpr size_t kCallRunCount = [] {
  size_t count = 0;
  ForEachCallRun([&count](const TCallRun&) { ++count; });
  return count;
}();

constexpr auto kCallRuns = [] {
  std::array<TCallRun, kCallRunCount> runs{};
  size_t at = 0;
  ForEachCallRun([&](const TCallRun& run) { runs[at++] = run; });
  return runs;
}();
static_assert(kCallRuns.back().first > kCallRuns[kCallRuns.size() - 2].last,
              "x32's numbers above every call's own");

// Offsets in the kernel's description of a call. An argument that the
// kernel takes as a 32-bit int is compared in its low half only, as the
// kernel reads it (little-endian: the low half comes first).
constexpr uint32_t kNumberOffset = offsetof(seccomp_data, nr);
constexpr uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr uint32_t ArgumentOffset(int index) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}

// A BPF program with named jump targets, resolved at the end to the
// relative offsets that BPF jumps take (at most 255 forward for a
// conditional one).
class FilterProgram {
 public:
  using Label = int;
  static constexpr Label kNext = -1;  // the following instruction

  // Room for the shop's filter without growing on the way.
  FilterProgram() {
    code_.reserve(256);
    targets_.reserve(256);
    places_.reserve(128);
  }

  Label NewLabel() {
    places_.push_back(kUnplaced);
    return static_cast<Label>(places_.size() - 1);
  }
  void Place(Label label) { places_[static_cast<size_t>(label)] = code_.size(); }

  void Load(uint32_t offset) { Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void And(uint32_t mask) { Add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask)); }
  void Return(uint32_t action) { Add(BPF_STMT(BPF_RET | BPF_K, action)); }
  void CopyToIndex() { Add(BPF_STMT(BPF_MISC | BPF_TAX, 0)); }
  void JumpIfEqual(uint32_t value, Label yes, Label no) {
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0), yes, no);
  }
  void JumpIfAtLeast(uint32_t value, Label yes, Label no) {
    Add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 0), yes, no);
  }
  void JumpIfGreater(uint32_t value, Label yes, Label no) {
    Add(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, value, 0, 0), yes, no);
  }
  void JumpIfAnySet(uint32_t mask, Label yes, Label no) {
    Add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 0), yes, no);
  }
  void Goto(Label target) { Add(BPF_STMT(BPF_JMP | BPF_JA, 0), kNext, kNext, target); }

  // The instructions with every jump resolved; false when a target is
  // unplaced, behind its jump or out of a jump's reach.
  bool Resolve(std::vector<sock_filter>& program) const {
    program = code_;
    for (size_t at = 0; at < code_.size(); ++at) {
      const Targets& targets = targets_[at];
      size_t distance = 0;
      if (!Distance(targets.yes, at, 255, distance)) return false;
      program[at].jt = static_cast<uint8_t>(distance);
      if (!Distance(targets.no, at, 255, distance)) return false;
      program[at].jf = static_cast<uint8_t>(distance);
      if (!Distance(targets.always, at, UINT32_MAX, distance)) return false;
      if (targets.always != kNext) program[at].k = static_cast<uint32_t>(distance);
    }
    return true;
  }

 private:
  static constexpr size_t kUnplaced = static_cast<size_t>(-1);
  struct Targets {
    Label yes, no, always;
  };

  void Add(sock_filter instruction, Label yes = kNext, Label no = kNext, Label always = kNext) {
    code_.push_back(instruction);
    targets_.push_back({yes, no, always});
  }
  // The instructions skipped from the one at at to the label's; 0 for the
  // next one.
  bool Distance(Label label, size_t at, size_t reach, size_t& distance) const {
    distance = 0;
    if (label == kNext) return true;
    const size_t place = places_[static_cast<size_t>(label)];
    if (place == kUnplaced || place <= at || place - at - 1 > reach) return false;
    distance = place - at - 1;
    return true;
  }

  std::vector<sock_filter> code_;
  std::vector<Targets> targets_;
  std::vector<size_t> places_;
};

// Where JumpToRun leads: each route's instructions, and otherwise for a
// number in no run; and how many runs it compares in turn.
struct TRunLookup {
  const std::array<FilterProgram::Label, kRouteCount>& routes;
  FilterProgram::Label otherwise;
  size_t compare_in_turn;
};

// Jumps to the route of the run that holds the call number in the
// accumulator, known to lie between lower and upper. The runs are halved
// until a few are left, compared in turn, so a call passes a few halvings
// and a leaf, not a compare per run: on installing the filter the kernel
// walks it for every call number (to learn which calls it may let through
// without running it again). It also translates and compiles every
// instruction on the way in, so the layout spends one compare on a run of
// one number and on a longer run whose one bound is already known, two on
// any other, and lets a conditional jump fall through to the next
// instruction wherever it can: the kernel translates a jump with two far
// targets into two instructions.
void JumpToRun(FilterProgram& program, std::span<const TCallRun> runs, uint32_t lower,
               uint32_t upper, const TRunLookup& lookup) {
  constexpr FilterProgram::Label next = FilterProgram::kNext;
  const auto target = [&lookup](const TCallRun& run) {
    return lookup.routes[static_cast<size_t>(run.route)];
  };
  if (runs.size() > lookup.compare_in_turn) {
    const size_t half = runs.size() / 2;
    const uint32_t split = runs[half].first;
    const FilterProgram::Label upper_half = program.NewLabel();
    program.JumpIfAtLeast(split, upper_half, next);
    JumpToRun(program, runs.first(half), lower, split - 1, lookup);
    program.Place(upper_half);
    JumpToRun(program, runs.subspan(half), split, upper, lookup);
    return;
  }
  // Past each compare the number is not in that run; where the run began
  // at the lower bound, the bound moves past it.
  for (const TCallRun& run : runs) {
    if (run.first == run.last) {
      program.JumpIfEqual(run.first, target(run), next);
      if (run.first == lower) lower = run.first + 1;
    } else if (run.last == upper) {
      program.JumpIfAtLeast(run.first, target(run), next);
    } else if (run.first == lower) {
      program.JumpIfGreater(run.last, next, target(run));
      lower = run.last + 1;
    } else {
      const FilterProgram::Label past = program.NewLabel();
      program.JumpIfGreater(run.last, past, next);
      program.JumpIfAtLeast(run.first, target(run), next);
      program.Place(past);
    }
  }
  program.Goto(lookup.otherwise);
}

// Allows the call when its 32-bit argument is value, refuses it otherwise.
void AllowOnlyWith(FilterProgram& program, int argument, uint32_t value, FilterProgram::Label allow,
                   FilterProgram::Label refuse) {
  program.Load(ArgumentOffset(argument));
  program.JumpIfEqual(value, allow, refuse);
}

// Allows the call when its 32-bit argument is 0 (the caller) or the
// process's own id, refuses it otherwise.
void AllowOnlyTheCaller(FilterProgram& program, int argument, uint32_t own_process,
                        FilterProgram::Label allow, FilterProgram::Label refuse) {
  program.Load(ArgumentOffset(argument));
  program.JumpIfEqual(0, allow, FilterProgram::kNext);
  program.JumpIfEqual(own_process, allow, refuse);
}

// For a call whose first argument names a kind of target and second its
// id: allows it only for a single process of that kind that is the caller.
void AllowOnlyTheCallingProcess(FilterProgram& program, uint32_t process_kind, uint32_t own_process,
                                FilterProgram::Label allow, FilterProgram::Label refuse) {
  program.Load(ArgumentOffset(0));
  program.JumpIfEqual(process_kind, FilterProgram::kNext, refuse);
  AllowOnlyTheCaller(program, 1, own_process, allow, refuse);
}

bool BuildFilter(const TSystemCallFilterRules& rules, std::vector<sock_filter>& instructions) {
  const auto own_process = static_cast<uint32_t>(::getpid());
  FilterProgram program;
  using Label = FilterProgram::Label;
  constexpr Label next = FilterProgram::kNext;
  const Label allow = program.NewLabel();
  const Label refuse = program.NewLabel();
  const Label unknown = program.NewLabel();
  const Label own_process_only = program.NewLabel();
  const Label tracing = program.NewLabel();
  const Label personality = program.NewLabel();
  const Label socket = program.NewLabel();
  const Label clone = program.NewLabel();
  const Label ioctl = program.NewLabel();
  const Label caller_only = program.NewLabel();
  const Label priority = program.NewLabel();
  const Label io_priority = program.NewLabel();
  const Label not_inherited = program.NewLabel();
  const Label fcntl = program.NewLabel();

  std::array<Label, kRouteCount> routes{};
  const auto route = [&routes](TRoute kind) -> Label& { return routes[static_cast<size_t>(kind)]; };
  route(TRoute::kRefuse) = refuse;
  route(TRoute::kUnknown) = unknown;
  route(TRoute::kOwnProcessOnly) = own_process_only;
  route(TRoute::kTracing) = rules.allow_tracing_of_itself ? tracing : refuse;
  route(TRoute::kPersonality) = personality;
  route(TRoute::kCallerOnly) = caller_only;
  route(TRoute::kPriority) = priority;
  route(TRoute::kIoPriority) = io_priority;
  route(TRoute::kNotInherited) = not_inherited;
  route(TRoute::kFcntl) = fcntl;
  route(TRoute::kSocket) = socket;
  route(TRoute::kClone) = clone;
  route(TRoute::kIoctl) = ioctl;

  // The kernel's walk at installation follows no instruction of the index
  // register, and stops at the first (the rest of the program does not use
  // the register).
  if (rules.answers_one_request) program.CopyToIndex();
  // Calls of another architecture's numbering (i386 through int 0x80, and
  // x32 by its numbers' high bit, the last run) would slip past every
  // number below.
  program.Load(kArchOffset);
  program.JumpIfEqual(AUDIT_ARCH_X86_64, next, refuse);
  program.Load(kNumberOffset);
  // Without the kernel's walk, a few compares more per call cost less than
  // the instructions they save at installation.
  const size_t compare_in_turn = rules.answers_one_request ? 12 : 6;
  JumpToRun(program, kCallRuns, 0, UINT32_MAX, {routes, allow, compare_in_turn});

  program.Place(own_process_only);
  AllowOnlyWith(program, 0, own_process, allow, refuse);
  program.Place(tracing);
  AllowOnlyWith(program, 1, own_process, allow, refuse);
  program.Place(personality);
  AllowOnlyWith(program, 0, kPersonalityQuery, allow, refuse);
  program.Place(caller_only);
  AllowOnlyTheCaller(program, 0, own_process, allow, refuse);
  program.Place(priority);
  AllowOnlyTheCallingProcess(program, kPriorityOfProcess, own_process, allow, refuse);
  program.Place(io_priority);
  AllowOnlyTheCallingProcess(program, kIoPriorityOfProcess, own_process, allow, refuse);
  // fcntl: only its two duplicating commands are checked like dup.
  program.Place(fcntl);
  program.Load(ArgumentOffset(1));
  program.JumpIfEqual(F_DUPFD, not_inherited, next);
  program.JumpIfEqual(F_DUPFD_CLOEXEC, not_inherited, allow);
  program.Place(not_inherited);
  program.Load(ArgumentOffset(0));
  for (uint32_t stream = 0; stream < 3; ++stream) {
    if ((rules.closed_standard_streams & (1u << stream)) != 0) {
      program.JumpIfEqual(stream, allow, FilterProgram::kNext);
    }
  }
  program.JumpIfAtLeast(static_cast<uint32_t>(rules.inherited_descriptors), allow, refuse);

  // socket: only UDP over IPv4 or IPv6, as the resolver's queries need. No
  // TCP (MPTCP included, protocol 262 of a stream socket), no unix socket
  // (Landlock does not govern connecting to one by its path), no netlink,
  // packet or other family.
  {
    const Label internet = program.NewLabel();
    program.Place(socket);
    program.Load(ArgumentOffset(0));
    program.JumpIfEqual(AF_INET, internet, next);
    program.JumpIfEqual(AF_INET6, internet, refuse);
    program.Place(internet);
    program.Load(ArgumentOffset(1));
    program.And(~kSocketTypeFlags);
    program.JumpIfEqual(SOCK_DGRAM, next, refuse);
    program.Load(ArgumentOffset(2));
    program.JumpIfEqual(0, allow, next);
    program.JumpIfEqual(IPPROTO_UDP, allow, refuse);
  }
  // clone: threads and children of the process's own kind, no namespace.
  program.Place(clone);
  program.Load(ArgumentOffset(0));
  program.JumpIfAnySet(kNewNamespaces, refuse, allow);
  // ioctl: no input pushed into a terminal the process may hold.
  program.Place(ioctl);
  program.Load(ArgumentOffset(1));
  program.JumpIfEqual(TIOCSTI, refuse, next);
  program.JumpIfEqual(TIOCLINUX, refuse, allow);

  program.Place(allow);
  program.Return(kAllow);
  program.Place(refuse);
  program.Return(kRefuse);
  program.Place(unknown);
  program.Return(kUnknown);
  return program.Resolve(instructions);
}

#endif  // __x86_64__

}  // namespace

#if defined(__x86_64__)
std::vector<sock_filter> SystemCallFilterProgram(const TSystemCallFilterRules& rules) {
  std::vector<sock_filter> instructions;
  if (!BuildFilter(rules, instructions)) instructions.clear();
  return instructions;
}

std::span<const int> AlwaysRefusedSystemCalls() {
  return kRefusedCalls;
}
#endif

TSystemCallFilterOutcome FilterSystemCalls(const TSystemCallFilterRules& rules) {
  TSystemCallFilterOutcome outcome;
#if defined(__x86_64__)
  // Required for an unprivileged process to install a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    outcome.reason = "no-new-privileges refused: " + std::string(std::strerror(errno));
    return outcome;
  }
  std::vector<sock_filter> instructions;
  if (!BuildFilter(rules, instructions)) {
    outcome.reason = "the filter program does not fit BPF's jumps";
    return outcome;
  }
  const sock_fprog program{static_cast<unsigned short>(instructions.size()), instructions.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    const int error = errno;
    outcome.reason = error == ENOSYS ? "this kernel has no seccomp"
                                     : "seccomp refused: " + std::string(std::strerror(error));
    return outcome;
  }
  outcome.in_force = true;
#else
  (void)rules;
  outcome.reason = "not written for this processor architecture";
#endif
  return outcome;
}

}  // namespace kupec
