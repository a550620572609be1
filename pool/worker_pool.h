// A pool of FastCGI worker processes on one listening socket: it starts N
// of them, each with the socket as its standard input, and starts one again
// whenever one ends, for as long as it runs. A worker that dies soon after
// it started is replaced after a wait that grows with each such death, so a
// crash loop costs little, but the pool never gives up on a worker: an
// OOM-kill loop or a request that crashes its worker must not become an
// outage once it passes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kupec {

using PoolClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A worker that ran at least this long before it ended counts as healthy:
// it is replaced at once (a worker may end on purpose, with status 0, to be
// replaced) and the backoff starts over.
inline constexpr milliseconds kWorkerSettleTime{1000};
// How long a worker started on a SIGHUP may take to say it is ready
// before it is stopped and the workers it was to replace go on serving.
inline constexpr milliseconds kSuccessorReadyWait{10000};
// The wait after the first quick death; it doubles with each further one.
inline constexpr milliseconds kFirstRestartWait{50};

// How long to wait before replacing a worker that ended: nothing after a
// healthy one, otherwise kFirstRestartWait doubled per quick death in a
// row, up to the limit.
class RestartBackoff {
 public:
  explicit RestartBackoff(milliseconds limit) noexcept;
  // A worker ended after running for `lived` (0 when it could not even be
  // started); the wait before its replacement starts.
  milliseconds WorkerEnded(milliseconds lived) noexcept;
  // The pool ran healthily again (a worker started since the last quick
  // death has run kWorkerSettleTime): the next quick death waits the least.
  void Reset() noexcept;
  milliseconds NextWait() const noexcept { return next_; }

 private:
  milliseconds limit_;
  milliseconds next_;
};

struct WorkerPoolSettings {
  int workers = 4;
  milliseconds backoff_limit{1000};
  // The worker program (looked up in PATH when it has no "/") and its
  // arguments.
  std::vector<std::string> command;
};

// The listening socket the pool was started with: fd 3 when systemd passed
// one socket to this very process (LISTEN_PID is our pid and LISTEN_FDS is
// 1; the LISTEN_* variables are then removed, so the workers do not take
// them as theirs), otherwise standard input, as spawn-fcgi passes it.
// Returns -1 with the reason in `problem` when there is none.
int FindPoolSocket(std::string& problem);

// Runs the workers on listening_fd until SIGTERM or SIGINT, which it
// passes on to every worker as SIGTERM (each finishes the request in hand)
// before it waits for them all. SIGHUP replaces the workers one at a time:
// each successor starts, and only once it says it is ready (see
// platform/supervisor_ready.h) does its predecessor get SIGTERM.
// One line on standard error for each worker that ends. Returns the exit
// code: 0 after a stop. Raises EInOutError when the system refuses what
// the pool itself needs (a signal descriptor, a clock wait).
int RunWorkerPool(const WorkerPoolSettings& settings, int listening_fd);

}  // namespace kupec
