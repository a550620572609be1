// Confinement: a process takes away its own rights to the file system and to
// TCP with Landlock, so that whatever goes wrong in it later, the kernel lets
// it reach only the files it was given; where the kernel can, it also stops
// it from signalling processes and reaching abstract unix sockets outside
// its own confinement. Rights cannot come back, and they
// pass to every thread and child started afterwards; the call confines the
// calling thread, so a program makes it while it has no other.
#pragma once

#include <string>
#include <vector>

#include "platform/file_handle.h"
#include "platform/system_call_filter.h"

namespace kupec {

struct TConfinementRules {
  // Directories in which files may be read, written, truncated, created,
  // linked, renamed and removed (directories themselves stay as they are).
  // A symbolic link to a directory gives the directory it names.
  std::vector<std::string> file_trees;
  // Directories in which files may be read and directories listed.
  std::vector<std::string> read_trees;
  // Files that may be read.
  std::vector<std::string> read_files;
  // Files that may be read, written and truncated.
  std::vector<std::string> write_files;
};

struct TConfinementOutcome {
  bool in_force = false;
  int abi = 0;               // the Landlock ABI the kernel offers; 0: none
  bool tcp_refused = false;  // TCP bind and connect taken away too (ABI 4 on)
  // Signals to processes outside the confinement refused, and connections
  // to abstract unix sockets created outside it (ABI 6 on).
  bool scoped = false;
  int paths_allowed = 0;  // paths of the rules that exist and were granted
  std::string reason;     // why confinement is not in force
  // Per file tree of the rules, the directory its rule was made for, held
  // open (O_PATH): the very directory the process may use, whatever its
  // path comes to name later. Not open where the tree was left out.
  std::vector<TFileHandle> file_tree_handles;
};

// Sets no-new-privileges, then restricts the process to the rules with what
// the kernel's Landlock offers: every file system right the ABI knows is
// taken away except those granted, TCP bind and connect where the ABI has
// them, and signals and abstract unix sockets scoped where it has scoping. A path that does not
// exist or is of the wrong kind is left out. Without Landlock (not built into the kernel, or
// disabled) the process carries on unconfined: the outcome says so.
TConfinementOutcome ConfineProcess(const TConfinementRules& rules);

// One line for an administrator: "in force: ..." or "not in force: ...",
// and whether the system-call filter (platform/system_call_filter.h) is.
std::string DescribeConfinement(const TConfinementOutcome& outcome,
                                const TSystemCallFilterOutcome& filter);

}  // namespace kupec
