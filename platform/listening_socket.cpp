#include "platform/listening_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kupec {

bool IsListeningSocket(int fd) noexcept {
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

bool TakeServiceManagerSocket() noexcept {
  // sd_listen_fds(3): the passed descriptors start at 3.
  constexpr int kFirstPassed = 3;
  const char* pid = ::getenv("LISTEN_PID");
  const char* count = ::getenv("LISTEN_FDS");
  if (pid == nullptr || count == nullptr || std::strcmp(count, "1") != 0) return false;
  char own[24];
  std::snprintf(own, sizeof own, "%ld", static_cast<long>(::getpid()));
  if (std::strcmp(pid, own) != 0 || !IsListeningSocket(kFirstPassed)) return false;
  if (::dup2(kFirstPassed, 0) < 0) return false;
  ::close(kFirstPassed);
  return true;
}

void AcceptWithoutBlocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

AcceptResult AcceptConnection(int listening_fd, const sigset_t& wait_mask, int& fd) noexcept {
  for (;;) {
    fd = ::accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return AcceptResult::kAccepted;
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return AcceptResult::kNone;
      // A connection the client gave up before it was taken, or one of
      // the errors that Linux passes on from the new connection.
      case ECONNABORTED:
      case EINTR:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        continue;
      // Out of descriptors or memory: the next try may succeed once others
      // are freed; a short pause keeps it from spinning.
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        const timespec pause{0, 100 * 1000 * 1000};
        if (::ppoll(nullptr, 0, &pause, &wait_mask) < 0 && errno == EINTR) {
          return AcceptResult::kInterrupted;
        }
        continue;
      }
      default:
        return AcceptResult::kFailed;
    }
  }
}

}  // namespace kupec
