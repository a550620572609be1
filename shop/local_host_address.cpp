/*
 * Finds the IPv4 address of this machine by resolving its own host name, without letting a slow
 * resolver hold up the process. The cached entry point calls the bounded look-up, which forks a
 * child; the child runs the blocking resolver call and writes the dotted text to a pipe, while the
 * parent reads under a deadline and then reaps the child. An empty string stands for failure at
 * each stage, and only a non-empty answer is kept.
 */
#include "shop/local_host_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/error_log.h"
#include "platform/file_handle.h"

namespace kupec {
namespace {

constexpr size_t kHostNameBufferSize = 64;
// Room for the resolver's answer; grown on ERANGE up to this bound.
constexpr size_t kResolverBufferStart = 1024;
constexpr size_t kResolverBufferLimit = 1 << 20;

constexpr std::chrono::milliseconds kLookupBound{1000};
constexpr std::chrono::seconds kRetryAfterFailure{60};
constexpr std::chrono::milliseconds kChildGrace{50};

// Reads what the child wrote until it closes its end or the deadline
// passes; false then.
bool ReadUntilClosed(int fd, std::chrono::steady_clock::time_point deadline, std::string& text) {
  char buffer[64];
  for (;;) {
    // Recomputed on each pass, so interrupted polls and partial reads cannot stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: the writer has closed its end and the text is complete.
    if (n <= 0) return n == 0;
    text.append(buffer, static_cast<size_t>(n));
    // Dotted IPv4 text has at most 15 characters, so anything beyond 16 bytes is no address.
    if (text.size() > INET_ADDRSTRLEN) return false;
  }
}

}  // namespace

std::string LastIPv4AddressText(char* const* address_list) {
  std::string text;
  if (address_list == nullptr) return text;
  for (char* const* entry = address_list; *entry != nullptr; ++entry) {
    in_addr address;
    // Copied rather than cast, since a char pointer promises no alignment for in_addr.
    std::memcpy(&address, *entry, sizeof address);
    char dotted[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &address, dotted, sizeof dotted) != nullptr) text = dotted;
  }
  return text;
}

std::string LocalHostAddress() {
  char host_name[kHostNameBufferSize];
  if (::gethostname(host_name, sizeof host_name) != 0) return {};
  // A truncated name may come back without its terminator.
  host_name[sizeof host_name - 1] = '\0';

  // The host-entry lookup keeps the resolver's own order of addresses, so
  // "the last one" is the one the hosts file or name server lists last.
  std::vector<char> buffer(kResolverBufferStart);
  hostent entry;
  hostent* result = nullptr;
  int resolver_error = 0;
  for (;;) {
    const int status = ::gethostbyname_r(host_name, &entry, buffer.data(), buffer.size(), &result,
                                         &resolver_error);
    // Doubles from 1024; the last attempt is made with 1048576 bytes, and ERANGE there counts as
    // failure.
    if (status == ERANGE && buffer.size() < kResolverBufferLimit) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0 || result == nullptr) return {};
    break;
  }
  // LastIPv4AddressText copies four bytes per entry, so other address families must stop here.
  if (result->h_addrtype != AF_INET || result->h_length != static_cast<int>(sizeof(in_addr))) {
    return {};
  }
  return LastIPv4AddressText(result->h_addr_list);
}

std::string LocalHostAddressWithin(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  TFileHandle read_end(pipe_ends[0]);
  TFileHandle write_end(pipe_ends[1]);
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    // The child ends itself at the bound (SIGALRM's default action): a
    // confined process may signal no process but itself.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
    itimerval timer{};
    // Splits the bound because tv_usec must stay below one million: 1500 ms gives 1 s and 500000
    // us. The bound must be positive, as a zero timer is disarmed.
    timer.it_value.tv_sec = static_cast<time_t>(us / 1000000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
    ::signal(SIGALRM, SIG_DFL);
    // The signal mask survives fork; a blocked SIGALRM would stay pending and never end the child.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    read_end.Close();
    const std::string address = LocalHostAddress();
    const ssize_t written = ::write(write_end.Get(), address.data(), address.size());
    ::_exit(written == static_cast<ssize_t>(address.size()) ? 0 : 1);
  }
  // While the parent held its own copy of the write end, the read could never reach end of file.
  write_end.Close();
  std::string address;
  // A little past the child's own bound, so that its end is what ends the
  // wait below.
  const bool answered = ReadUntilClosed(read_end.Get(), deadline + kChildGrace, address);
  read_end.Close();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by the alarm also closes the pipe, so end of file alone does not prove success;
  // the exit status must confirm it.
  if (!answered || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return address;
}

std::string KnownLocalHostAddress() {
  using Clock = std::chrono::steady_clock;
  static std::optional<std::string> known;
  // Starts at the clock's epoch, which lets the first call through.
  static Clock::time_point next_try;
  if (known) return *known;
  if (Clock::now() < next_try) return {};
  std::string address = LocalHostAddressWithin(kLookupBound);
  if (address.empty()) {
    LogLine(
        "this machine's address was not found within a second (host name not resolved): the "
        "payment's URLs name no address; set KUPEC_PUBLIC_URL to name the shop");
    // Counted from the end of the failed look-up, not from its start.
    next_try = Clock::now() + kRetryAfterFailure;
    return {};
  }
  known = address;
  return address;
}

}  // namespace kupec
