// kupec-pool: keeps N FastCGI workers running on one listening socket, for
// as long as it runs. multiwatch, which did this before, stops starting a
// worker that died too often (a retry count reset only by a long enough
// life; no setting means "for ever"), and a crash or OOM-kill loop then
// left the shop without workers for good. This one waits longer after each
// quick death, up to a limit, and never gives up (pool/worker_pool.h).
//
//   kupec-pool [--workers N] [--backoff-limit MS] [--] PROGRAM [ARG...]
//
// The socket is standard input (spawn-fcgi) or the one socket systemd
// passes (LISTEN_FDS=1, LISTEN_PID=own pid). Not a CGI program: it stays
// out of cgi-bin.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/exceptions.h"
#include "pool/worker_pool.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kupec-pool [--workers N] [--backoff-limit MS] [--] PROGRAM [ARG...]\n"
    "  keeps N workers of PROGRAM (default 4, 1 to 256) running, each with the\n"
    "  listening socket as its standard input, in the current directory. The\n"
    "  socket is standard input, or the one socket systemd passes. A worker\n"
    "  that ran at least 1 s is replaced at once; one that ended sooner after\n"
    "  a wait from 50 ms, doubled per quick death, up to MS (default 1000, 50 to\n"
    "  3600000). It never stops replacing them. SIGTERM or SIGINT: SIGTERM to\n"
    "  every worker, wait for them all, exit 0. SIGHUP: replace the workers one\n"
    "  at a time, each once its successor is ready.\n";

// A whole decimal number from low to high, or false.
bool ReadNumber(std::string_view text, long low, long high, long& number) {
  if (text.empty() || text.size() > 9) return false;
  number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= low && number <= high;
}

int Usage(std::string_view problem) {
  std::fprintf(stderr, "kupec-pool: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kupec::WorkerPoolSettings settings;
  int next = 1;
  for (; next < argc; ++next) {
    const std::string_view word = argv[next];
    if (word == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (word == "--") {
      ++next;
      break;
    }
    if (word.empty() || word[0] != '-') break;
    if (word != "--workers" && word != "--backoff-limit") {
      return Usage("unknown option " + std::string(word));
    }
    if (next + 1 >= argc) return Usage(std::string(word) + " needs a number");
    long number = 0;
    const std::string_view value = argv[++next];
    if (word == "--workers") {
      if (!ReadNumber(value, 1, 256, number)) return Usage("--workers takes 1 to 256");
      settings.workers = static_cast<int>(number);
    } else {
      if (!ReadNumber(value, kupec::kFirstRestartWait.count(), 3'600'000, number)) {
        return Usage("--backoff-limit takes 50 to 3600000 (milliseconds)");
      }
      settings.backoff_limit = kupec::milliseconds{number};
    }
  }
  if (next >= argc) return Usage("no worker program given");
  settings.command.assign(argv + next, argv + argc);

  std::string problem;
  const int listening_fd = kupec::FindPoolSocket(problem);
  if (listening_fd < 0) {
    std::fprintf(stderr, "kupec-pool: %s\n", problem.c_str());
    return 1;
  }
  try {
    return kupec::RunWorkerPool(settings, listening_fd);
  } catch (const kupec::Exception& error) {
    std::fprintf(stderr, "kupec-pool: %s: %s\n", error.ClassName(), error.Message().c_str());
    return 1;
  }
}
