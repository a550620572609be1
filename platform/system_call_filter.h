// The system-call filter: a seccomp-BPF program with which a process refuses
// itself, with EPERM, the system calls that reach past what Landlock
// (platform/confinement.h) governs: sockets other than UDP ones, binding,
// signals to and the limits, priorities and scheduling of other processes,
// tracing, truncating inherited descriptors, file watches, System V IPC,
// changes to a file's mode, owner, times and extended attributes, new
// namespaces and mounts, program execution, and the kernel's larger
// interfaces (BPF, io_uring, keys, modules, ...). A
// refused call fails like any other, so the shop still answers its error
// page. Like Landlock, the filter cannot be lifted and passes to every
// thread and child started afterwards.
#pragma once

#include <span>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <linux/filter.h>
#endif

namespace kupec {

struct TSystemCallFilterRules {
  // Let the process be traced by a helper that shares its memory (a
  // sanitizer's leak checker stops the process that way at exit); only the
  // process itself may be traced, nothing else.
  bool allow_tracing_of_itself = false;
  // Descriptors below this number were inherited (HoldInheritedDescriptors
  // in platform/inherited_descriptors.h): their files are not truncated,
  // allocated or given a new number through them.
  int inherited_descriptors = 0;
  // The standard streams (bit 0 for input, 1 output, 2 error) that were
  // closed then: a file opened later at that number is the process's own.
  unsigned closed_standard_streams = 0;
  // The process answers one request and exits. On installing a filter the
  // kernel walks it for every call number, to learn which calls it may let
  // through without running the filter; for a process that makes a few
  // dozen calls afterwards that walk costs more than it saves, so this
  // process's filter opens with an instruction the walk does not follow,
  // and every call runs the filter. It allows and refuses the same.
  bool answers_one_request = false;
};

struct TSystemCallFilterOutcome {
  bool in_force = false;
  std::string reason;  // why the filter is not in force
};

// Sets no-new-privileges and installs the filter in the calling process,
// which must have no other thread. On a processor architecture the filter
// is not written for, or a kernel without seccomp filters, the process
// carries on unfiltered: the outcome says so.
TSystemCallFilterOutcome FilterSystemCalls(const TSystemCallFilterRules& rules);

#if defined(__x86_64__)
// The program FilterSystemCalls would install in this process, and the
// calls it refuses whatever their arguments: for a test that runs the
// program over every call number. Empty when it cannot be built.
std::vector<sock_filter> SystemCallFilterProgram(const TSystemCallFilterRules& rules);
std::span<const int> AlwaysRefusedSystemCalls();
#endif

}  // namespace kupec
