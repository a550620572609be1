// The descriptors a process starts with, told apart from its own: each
// case lays out a descriptor table in a child of its own, as a server or a
// process manager might start a shop process.
#include "platform/inherited_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace kupec::testing {
namespace {

struct TableCase {
  const char* what;
  unsigned closed_streams;  // bit 0 input, 1 output, 2 error
  std::vector<int> others;  // open above the standard streams
  int expected;             // what HoldInheritedDescriptors answers
};

// What went wrong in the child, as its exit code.
enum : int {
  kLaidOut = 0,
  kTableNotLaidOut = 10,
  kStreamsMisread,
  kWrongAnswer,
  kGapLeft,
  kStreamChanged,
  kOwnNumberTaken,
};

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

int RunCase(const TableCase& c) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return kTableNotLaidOut;
  for (int fd = 0; fd < 3; ++fd) {
    if ((c.closed_streams & (1u << fd)) == 0 && ::dup2(null, fd) != fd) return kTableNotLaidOut;
  }
  for (int fd : c.others) {
    if (::dup2(null, fd) != fd) return kTableNotLaidOut;
  }
  // Every other descriptor of the test process goes.
  int highest = 2;
  for (int fd : c.others) highest = std::max(highest, fd);
  if (::syscall(SYS_close_range, highest + 1, ~0U, 0) != 0) return kTableNotLaidOut;
  for (int fd = 3; fd < highest; ++fd) {
    if (std::find(c.others.begin(), c.others.end(), fd) == c.others.end()) ::close(fd);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if ((c.closed_streams & (1u << fd)) != 0) ::close(fd);
  }

  const unsigned closed = ClosedStandardStreams();
  if (closed != c.closed_streams) return kStreamsMisread;
  const int held = HoldInheritedDescriptors(closed);
  if (held != c.expected) return kWrongAnswer;
  for (int fd = 3; fd < held; ++fd) {
    if (!IsOpen(fd)) return kGapLeft;
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (IsOpen(fd) == ((closed & (1u << fd)) != 0)) return kStreamChanged;
  }
  // The next file the process opens is its own: at or above the answer,
  // or a closed standard stream.
  const int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (own < 0 || (own < held && (closed & (1u << own)) == 0)) return kOwnNumberTaken;
  return kLaidOut;
}

TEST(InheritedDescriptors, EveryNumberBelowTheAnswerIsInheritedAndTheNextFileIsOwn) {
  const TableCase cases[] = {
      {"the standard streams only, as a server starts CGI", 0, {}, 3},
      {"error closed", 4, {}, 2},
      {"input closed", 1, {}, 3},
      {"every stream closed", 7, {}, 0},
      {"a listening socket passed as 3", 0, {3}, 4},
      {"one far up, with a gap below it", 0, {9}, 10},
      {"several, a stream closed", 2, {4, 6}, 7},
      {"every stream closed, one above", 7, {5}, 6},
  };
  for (const TableCase& c : cases) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(RunCase(c));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), kLaidOut) << c.what;
  }
}

}  // namespace
}  // namespace kupec::testing
