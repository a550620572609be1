#include "platform/confinement.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/file_handle.h"
#include "platform/integer_text.h"

namespace kupec {
namespace {

// The kernel's Landlock interface, spelt out here so that the program builds
// against any kernel headers and takes what the running kernel offers.
struct RulesetAttributes {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4 on
  uint64_t scoped;              // ABI 6 on
};

struct [[gnu::packed]] PathBeneathAttributes {
  uint64_t allowed_access;
  int32_t parent_fd;
};

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDirectory = 1ULL << 3;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeRegular = 1ULL << 8;
constexpr uint64_t kRefer = 1ULL << 13;        // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;     // ABI 3
constexpr uint64_t kIoctlDevice = 1ULL << 15;  // ABI 5
// Every file system right of ABI 1: execute, write, read, read directory,
// remove directory, remove file, make char, dir, regular, sock, fifo, block,
// symlink.
constexpr uint64_t kAbi1Rights = (1ULL << 13) - 1;
constexpr uint64_t kBindTcp = 1ULL << 0;                  // ABI 4
constexpr uint64_t kConnectTcp = 1ULL << 1;               // ABI 4
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDevice;

long CreateRuleset(const RulesetAttributes* attributes, size_t size, unsigned flags) {
  return ::syscall(SYS_landlock_create_ruleset, attributes, size, flags);
}

// The rights this ABI handles: all it knows, so that none is left allowed
// by being unknown to the ruleset.
RulesetAttributes HandledRights(int abi) {
  RulesetAttributes handled{kAbi1Rights | kRefer | kTruncate | kIoctlDevice, kBindTcp | kConnectTcp,
                            kScopeAbstractUnixSocket | kScopeSignal};
  // As the kernel's documentation negotiates: each older ABI lacks what
  // the newer ones added.
  switch (abi) {
    case 1:
      handled.handled_access_fs &= ~kRefer;
      [[fallthrough]];
    case 2:
      handled.handled_access_fs &= ~kTruncate;
      [[fallthrough]];
    case 3:
      handled.handled_access_net = 0;
      [[fallthrough]];
    case 4:
      handled.handled_access_fs &= ~kIoctlDevice;
      [[fallthrough]];
    case 5:
      handled.scoped = 0;
      break;
    default:  // 6 on; logging (7) adds no right
      break;
  }
  return handled;
}

// Grants rights below or on path; false when the path is missing or of the
// wrong kind for the rights. held, when given, keeps the descriptor the rule
// was made with (of a directory, opened O_PATH).
bool AllowPath(int ruleset, const std::string& path, uint64_t rights, bool directory,
               TFileHandle* held = nullptr) {
  // O_DIRECTORY has the kernel check a directory's kind as it opens it.
  TFileHandle file(::open(path.c_str(), O_PATH | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  if (!file.IsOpen()) return false;
  struct stat info;
  if (!directory && (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))) return false;
  const PathBeneathAttributes rule{directory ? rights : rights & kFileRights, file.Get()};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) return false;
  if (held != nullptr) *held = std::move(file);
  return true;
}

std::string ErrorName(int error) {
  switch (error) {
    case ENOSYS:
      return "Landlock is not built into this kernel";
    case EOPNOTSUPP:
      return "Landlock is disabled in this kernel (boot option lsm=)";
    default:
      return std::strerror(error);
  }
}

}  // namespace

TConfinementOutcome ConfineProcess(const TConfinementRules& rules) {
  TConfinementOutcome outcome;
  // Required for an unprivileged process to restrict itself; nothing this
  // program runs needs to gain privileges.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    outcome.reason = "no-new-privileges refused: " + std::string(std::strerror(errno));
    return outcome;
  }
  const long abi = CreateRuleset(nullptr, 0, kCreateRulesetVersion);
  if (abi < 0) {
    outcome.reason = ErrorName(errno);
    return outcome;
  }
  outcome.abi = static_cast<int>(abi);
  const RulesetAttributes handled = HandledRights(outcome.abi);
  const long ruleset = CreateRuleset(&handled, sizeof handled, 0);
  if (ruleset < 0) {
    outcome.reason = "ruleset refused: " + std::string(std::strerror(errno));
    return outcome;
  }
  const TFileHandle held_ruleset(static_cast<int>(ruleset));
  const int ruleset_fd = held_ruleset.Get();
  const uint64_t fs = handled.handled_access_fs;
  outcome.file_tree_handles.resize(rules.file_trees.size());
  for (size_t i = 0; i < rules.file_trees.size(); ++i) {
    outcome.paths_allowed += AllowPath(
        ruleset_fd, rules.file_trees[i],
        fs & (kReadFile | kWriteFile | kTruncate | kReadDirectory | kMakeRegular | kRemoveFile),
        true, &outcome.file_tree_handles[i]);
  }
  for (const std::string& tree : rules.read_trees) {
    outcome.paths_allowed += AllowPath(ruleset_fd, tree, fs & (kReadFile | kReadDirectory), true);
  }
  for (const std::string& file : rules.read_files) {
    outcome.paths_allowed += AllowPath(ruleset_fd, file, fs & kReadFile, false);
  }
  for (const std::string& file : rules.write_files) {
    outcome.paths_allowed +=
        AllowPath(ruleset_fd, file, fs & (kReadFile | kWriteFile | kTruncate), false);
  }
  const bool restricted = ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
  if (!restricted) {
    outcome.reason = "restriction refused: " + std::string(std::strerror(errno));
    return outcome;
  }
  outcome.in_force = true;
  outcome.tcp_refused = handled.handled_access_net != 0;
  outcome.scoped = handled.scoped != 0;
  return outcome;
}

std::string DescribeConfinement(const TConfinementOutcome& outcome,
                                const TSystemCallFilterOutcome& filter) {
  std::string text;
  if (!outcome.in_force) {
    text = "not in force: ";
    text += outcome.reason;
    text += ";";
  } else {
    text = "in force: Landlock ABI ";
    AppendDecimal(text, outcome.abi);
    text += ", files only in ";
    AppendDecimal(text, outcome.paths_allowed);
    text += " allowed paths";
    text += outcome.tcp_refused ? ", TCP bind and connect refused"
                                : ", TCP not restricted (this ABI has no TCP rights)";
    text += outcome.scoped ? ", signals and abstract unix sockets scoped"
                           : ", signals and abstract unix sockets not scoped (this ABI has no "
                             "scoping)";
    text += ",";
  }
  if (filter.in_force) {
    text += " system-call filter in force";
  } else {
    text += " system-call filter not in force: ";
    text += filter.reason;
  }
  return text;
}

}  // namespace kupec
