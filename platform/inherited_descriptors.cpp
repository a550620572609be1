#include "platform/inherited_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace kupec {
namespace {

// Where /proc is missing, numbers above this are not tried: a limit of a
// million descriptors would make the search cost more than a request.
constexpr int kSearchWithoutProc = 65536;
constexpr int kFirstAfterStandardStreams = 3;

// The highest open standard stream, when no other descriptor is open (as a
// server starts a CGI process): the size of /proc/self/fd is the number
// open (Linux 6.2 on, 0 before), which tells that for half of what the
// listing costs (the kernel makes every entry an inode). Nothing when
// another descriptor is open, or the size cannot say (no stream open).
std::optional<int> HighestWhenOnlyStreamsOpen(unsigned closed_standard_streams) {
  int open_streams = 0;
  int highest = -1;
  for (int fd = 0; fd < kFirstAfterStandardStreams; ++fd) {
    if ((closed_standard_streams & (1u << fd)) != 0) continue;
    ++open_streams;
    highest = fd;
  }
  struct statx count {};
  if (open_streams == 0 || ::statx(AT_FDCWD, "/proc/self/fd", 0, STATX_SIZE, &count) != 0 ||
      (count.stx_mask & STATX_SIZE) == 0 || count.stx_size != static_cast<uint64_t>(open_streams)) {
    return std::nullopt;
  }
  return highest;
}

int HighestOpenDescriptor(unsigned closed_standard_streams) {
  if (const std::optional<int> streams = HighestWhenOnlyStreamsOpen(closed_standard_streams)) {
    return *streams;
  }
  int highest = -1;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) highest = std::max(highest, fd);
    }
    ::closedir(listing);
    return highest;
  }
  rlimit limit{};
  int search = kSearchWithoutProc;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(search)) {
    search = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = 0; fd < search; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  return highest;
}

}  // namespace

unsigned ClosedStandardStreams() {
  unsigned closed = 0;
  for (int fd = 0; fd < kFirstAfterStandardStreams; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) closed |= 1u << fd;
  }
  return closed;
}

int HoldInheritedDescriptors(unsigned closed_standard_streams) {
  const int highest = HighestOpenDescriptor(closed_standard_streams);
  // F_DUPFD takes the lowest free number at or above the one asked for,
  // which below the highest open descriptor is a gap. Should it fail (the
  // limit lowered below the highest descriptor), a file opened later in the
  // gap fails to be truncated with EPERM, the 500 page and its log line.
  // A closed standard stream stays closed: its being closed means
  // something to the program (a CGI request without input ends quietly).
  for (int fd = kFirstAfterStandardStreams; fd < highest; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::fcntl(highest, F_DUPFD_CLOEXEC, fd);
  }
  return highest + 1;
}

}  // namespace kupec
