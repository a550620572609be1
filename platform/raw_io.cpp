/*
 * Wraps read and write so that signals and short transfers stay hidden from callers. ReadFully
 * builds on ReadOnce.
 */
#include "platform/raw_io.h"

#include <unistd.h>

#include <cerrno>

namespace kupec {

long ReadOnce(int fd, char* buffer, size_t count) noexcept {
  for (;;) {
    ssize_t n = ::read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

long ReadFully(int fd, char* buffer, size_t count) noexcept {
  size_t done = 0;
  while (done < count) {
    long n = ReadOnce(fd, buffer + done, count - done);
    // Bytes already read are reported rather than the error, so a short count can mean either end
    // of input or a failure.
    if (n < 0) return done == 0 ? -1 : static_cast<long>(done);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long WriteFully(int fd, const char* buffer, size_t count) noexcept {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, buffer + done, count - done);
    if (n < 0) {
      // Interrupted before any byte moved, so the same range is tried again.
      if (errno == EINTR) continue;
      return done == 0 ? -1 : static_cast<long>(done);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

}  // namespace kupec
