/*
 * Finds the listening socket a worker starts with and takes connections from it.
 * TakeServiceManagerSocket moves a socket passed at descriptor 3 to descriptor 0, after
 * ServiceManagerSocket has checked the environment and the socket itself. AcceptConnection then
 * expects a descriptor that went through AcceptWithoutBlocking, since otherwise accept4 would wait
 * for a client instead of reporting that none is there.
 */
#include "platform/listening_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kupec {

bool IsListeningSocket(int fd) noexcept {
  int listening = 0;
  socklen_t size = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

namespace {

// sd_listen_fds(3): the passed descriptors start at 3.
constexpr int kFirstPassedSocket = 3;

bool IsOwnPid(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  long long pid = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // The bound is tested before multiplying, so pid stays below about ten billion and cannot
    // overflow.
    if (*c < '0' || *c > '9' || pid > 1'000'000'000) return false;
    pid = pid * 10 + (*c - '0');
  }
  return pid == ::getpid();
}

}  // namespace

int ServiceManagerSocket(std::string& problem) {
  if (!IsOwnPid(std::getenv("LISTEN_PID"))) return -1;
  const char* count = std::getenv("LISTEN_FDS");
  // Copied before the variables are removed, because unsetenv may invalidate the pointer getenv
  // returned.
  const std::string passed = count != nullptr ? count : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (passed != "1") {
    problem = "systemd passed ";
    problem.append(passed.empty() ? "no" : passed)
        .append(" sockets; one listening socket is needed");
    return -1;
  }
  if (!IsListeningSocket(kFirstPassedSocket)) {
    problem = "the socket systemd passed (descriptor 3) is not a listening socket";
    return -1;
  }
  ::fcntl(kFirstPassedSocket, F_SETFD, FD_CLOEXEC);
  return kFirstPassedSocket;
}

bool TakeServiceManagerSocket() {
  std::string problem;
  const int passed = ServiceManagerSocket(problem);
  // dup2 leaves close-on-exec off on descriptor 0, whatever descriptor 3 had.
  if (passed < 0 || ::dup2(passed, 0) < 0) return false;
  ::close(passed);
  return true;
}

void AcceptWithoutBlocking(int fd) noexcept {
  // The flag belongs to the open socket, not to this descriptor, so processes sharing the socket
  // see it too; the other flags are read first and kept.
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
        // Waits 100 ms on no descriptors. ppoll swaps in wait_mask for just that time, so a signal
        // blocked elsewhere, even one already pending, can end the pause.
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
