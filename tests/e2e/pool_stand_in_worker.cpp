// A stand-in FastCGI worker for the kupec-pool tests: it notes its start
// and its stop in a log, and ends at once while a crash file exists.
//
//   kupec_pool_stand_in LOG [CRASH_FILE]
//
// One line per start: "start PID NS LISTENING LISTEN_ENV CWD", NS the
// monotonic clock in nanoseconds, LISTENING 1 when standard input is a
// listening socket, LISTEN_ENV 1 when any LISTEN_* variable reached it.
// While CRASH_FILE exists it then exits with status 3. Otherwise it takes
// 200 ms as if to load, writes "ready PID NS" and tells the pool it is
// ready (when the pool named its readiness pipe); it waits for SIGTERM, writes
// "term PID NS", takes 300 ms as if to finish a request in hand, writes
// "stop PID NS" and exits with 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/supervisor_ready.h"

namespace {

long long MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

void Note(const char* log, const std::string& line) {
  // One write with O_APPEND: lines of several workers never mix.
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::_Exit(125);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) listening = 0;
  const bool listen_env = std::getenv("LISTEN_PID") != nullptr ||
                          std::getenv("LISTEN_FDS") != nullptr ||
                          std::getenv("LISTEN_FDNAMES") != nullptr;
  char cwd[4096] = "?";
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 124;
  const std::string pid = std::to_string(::getpid());
  Note(argv[1], "start " + pid + " " + std::to_string(MonotonicNanoseconds()) + " " +
                    (listening != 0 ? "1" : "0") + " " + (listen_env ? "1" : "0") + " " + cwd +
                    "\n");
  if (argc > 2 && ::access(argv[2], F_OK) == 0) return 3;
  const timespec loading{0, 200'000'000};
  ::nanosleep(&loading, nullptr);
  // Noted first: the pool may stop another worker as soon as it is told.
  Note(argv[1], "ready " + pid + " " + std::to_string(MonotonicNanoseconds()) + "\n");
  kupec::TellSupervisorReady();
  int signal = 0;
  ::sigwait(&stop, &signal);
  Note(argv[1], "term " + pid + " " + std::to_string(MonotonicNanoseconds()) + "\n");
  const timespec request_in_hand{0, 300'000'000};
  ::nanosleep(&request_in_hand, nullptr);
  Note(argv[1], "stop " + pid + " " + std::to_string(MonotonicNanoseconds()) + "\n");
  return 0;
}
