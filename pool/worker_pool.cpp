#include "pool/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>

#include "platform/exceptions.h"
#include "platform/listening_socket.h"
#include "platform/raw_io.h"

extern char** environ;

namespace kupec {

RestartBackoff::RestartBackoff(milliseconds limit) noexcept
    : limit_(limit), next_(std::min(kFirstRestartWait, limit)) {}

milliseconds RestartBackoff::WorkerEnded(milliseconds lived) noexcept {
  if (lived >= kWorkerSettleTime) {
    Reset();
    return milliseconds{0};
  }
  const milliseconds wait = next_;
  next_ = std::min(next_ * 2, limit_);
  return wait;
}

void RestartBackoff::Reset() noexcept {
  next_ = std::min(kFirstRestartWait, limit_);
}

namespace {

constexpr std::string_view kName = "kupec-pool: ";
void Report(const std::string& text) {
  const std::string line = std::string(kName) + text + "\n";
  // Nothing to do when standard error is gone: the pool goes on.
  (void)WriteFully(kStandardError, line.data(), line.size());
}

EInOutError SystemError(std::string_view what, int error) {
  return EInOutError(QuotedMessage(what, ": ", std::strerror(error)));
}

// The signals the pool waits for, blocked and read from a descriptor, so no
// handler runs and a worker's end cannot slip between a wait and the check
// before it. Restores the mask and dispositions found when it goes.
class PoolSignals {
 public:
  PoolSignals() {
    sigemptyset(&handled_);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled_, signal);
    ::sigprocmask(SIG_BLOCK, &handled_, &found_mask_);
    // Ignored SIGCHLD would have the kernel reap the workers unseen.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, &found_child_action_);
    // A closed standard error must not end the pool.
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, &found_pipe_action_);
    fd_ = ::signalfd(-1, &handled_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) {
      const int error = errno;
      Restore();
      throw SystemError("Cannot wait for signals", error);
    }
  }
  ~PoolSignals() {
    ::close(fd_);
    Restore();
  }
  PoolSignals(const PoolSignals&) = delete;
  PoolSignals& operator=(const PoolSignals&) = delete;

  int Fd() const noexcept { return fd_; }
  // What a worker starts with: the mask the pool was started with.
  const sigset_t& FoundMask() const noexcept { return found_mask_; }
  // Whether SIGPIPE had its default action before the pool ignored it.
  bool PipeWasDefault() const noexcept { return found_pipe_action_.sa_handler == SIG_DFL; }

 private:
  void Restore() noexcept {
    ::sigaction(SIGPIPE, &found_pipe_action_, nullptr);
    ::sigaction(SIGCHLD, &found_child_action_, nullptr);
    ::sigprocmask(SIG_SETMASK, &found_mask_, nullptr);
  }

  int fd_ = -1;
  sigset_t handled_;
  sigset_t found_mask_;
  struct sigaction found_child_action_ {};
  struct sigaction found_pipe_action_ {};
};

// How every worker is started: the listening socket as standard input, the
// signal mask and dispositions the pool itself was given.
class WorkerLaunch {
 public:
  WorkerLaunch(const std::vector<std::string>& command, int listening_fd,
               const PoolSignals& signals)
      : command_(command) {
    for (std::string& word : command_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    if (::posix_spawnattr_init(&attributes_) != 0 ||
        ::posix_spawn_file_actions_init(&actions_) != 0) {
      throw EInOutError("Cannot prepare the workers' start");
    }
    sigset_t to_default;
    sigemptyset(&to_default);
    sigaddset(&to_default, SIGCHLD);
    if (signals.PipeWasDefault()) sigaddset(&to_default, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes_, &signals.FoundMask());
    ::posix_spawnattr_setsigdefault(&attributes_, &to_default);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (listening_fd != kStandardInput) {
      ::posix_spawn_file_actions_adddup2(&actions_, listening_fd, kStandardInput);
    }
  }
  ~WorkerLaunch() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  WorkerLaunch(const WorkerLaunch&) = delete;
  WorkerLaunch& operator=(const WorkerLaunch&) = delete;

  // The new worker's pid, or 0 with the error in `error`.
  pid_t Start(int& error) {
    pid_t pid = 0;
    error = ::posix_spawnp(&pid, argv_[0], &actions_, &attributes_, argv_.data(), environ);
    return error == 0 ? pid : 0;
  }
  const std::string& Program() const noexcept { return command_.front(); }

 private:
  std::vector<std::string> command_;
  std::vector<char*> argv_;
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

class WorkerPool {
 public:
  WorkerPool(const WorkerPoolSettings& settings, WorkerLaunch& launch)
      : launch_(launch), backoff_(settings.backoff_limit), last_quick_end_(PoolClock::now()) {
    due_.assign(static_cast<size_t>(settings.workers), last_quick_end_);
  }

  int Run(int signal_fd) {
    for (;;) {
      ReapEnded();
      if (stopping_ && workers_.empty()) return 0;
      StartDue();
      WaitForSignal(signal_fd);
      TakeSignals(signal_fd);
    }
  }

 private:
  struct Worker {
    PoolClock::time_point started;
    bool retiring = false;  // asked to end by a SIGHUP; its successor runs
  };

  void StartDue() {
    const PoolClock::time_point now = PoolClock::now();
    std::vector<PoolClock::time_point> waiting;
    waiting.swap(due_);
    for (const PoolClock::time_point due : waiting) {
      if (due <= now) {
        StartOne(now);
      } else {
        due_.push_back(due);
      }
    }
  }

  void StartOne(PoolClock::time_point now) {
    int error = 0;
    const pid_t pid = launch_.Start(error);
    if (pid > 0) {
      workers_[pid] = Worker{now};
      return;
    }
    Report(QuotedMessage("cannot start ", launch_.Program(), ": ") + std::strerror(error));
    QuickEnd(now);
    due_.push_back(now + backoff_.WorkerEnded(milliseconds{0}));
  }

  void ReapEnded() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        WorkerEnded(pid, status);
      } else if (pid == 0 || errno == ECHILD) {
        return;
      } else if (errno != EINTR) {
        throw SystemError("Cannot wait for the workers", errno);
      }
    }
  }

  void WorkerEnded(pid_t pid, int status) {
    const auto found = workers_.find(pid);
    if (found == workers_.end()) return;
    const Worker worker = found->second;
    workers_.erase(found);
    const std::string how = WIFSIGNALED(status)
                                ? "by signal " + std::to_string(WTERMSIG(status))
                                : "with status " + std::to_string(WEXITSTATUS(status));
    Report("worker " + std::to_string(pid) + " ended " + how);
    if (stopping_) return;
    const PoolClock::time_point now = PoolClock::now();
    if (worker.retiring) {  // its successor is running already
      if (pid == replacing_) {
        replacing_ = 0;
        ReplaceNext(now);
      }
      return;
    }
    const auto lived = std::chrono::duration_cast<milliseconds>(now - worker.started);
    if (lived < kWorkerSettleTime) QuickEnd(now);
    due_.push_back(now + backoff_.WorkerEnded(lived));
  }

  // Before a quick death counts: a worker started since the last one that
  // has run long enough shows the trouble passed, so the wait starts over.
  // Workers that ran through the trouble do not count: one bad slot among
  // healthy ones must not restart at the shortest wait for ever.
  void QuickEnd(PoolClock::time_point now) {
    const bool settled = std::any_of(workers_.begin(), workers_.end(), [&](const auto& entry) {
      const Worker& worker = entry.second;
      return worker.started >= last_quick_end_ && now - worker.started >= kWorkerSettleTime;
    });
    if (settled) backoff_.Reset();
    last_quick_end_ = now;
  }

  void WaitForSignal(int signal_fd) {
    timespec timeout{};
    timespec* until_due = nullptr;
    if (!due_.empty()) {
      const auto left = *std::min_element(due_.begin(), due_.end()) - PoolClock::now();
      const auto nanoseconds =
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
      timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
      until_due = &timeout;
    }
    pollfd ready{signal_fd, POLLIN, 0};
    if (::ppoll(&ready, 1, until_due, nullptr) < 0 && errno != EINTR) {
      throw SystemError("Cannot wait for signals", errno);
    }
  }

  void TakeSignals(int signal_fd) {
    signalfd_siginfo info{};
    while (ReadOnce(signal_fd, reinterpret_cast<char*>(&info), sizeof info) ==
           static_cast<long>(sizeof info)) {
      switch (info.ssi_signo) {
        case SIGTERM:
        case SIGINT:
          Stop();
          break;
        case SIGHUP:
          if (!stopping_) ReplaceAll();
          break;
        default:  // SIGCHLD: the next round reaps
          break;
      }
    }
  }

  // Every worker gets SIGTERM and finishes the request in hand; none is
  // started again. A second stop signal sends it again.
  void Stop() {
    stopping_ = true;
    due_.clear();
    to_replace_.clear();
    for (const auto& entry : workers_) ::kill(entry.first, SIGTERM);
  }

  // One at a time, oldest first: a successor starts, then its predecessor
  // gets SIGTERM; the next follows once that one has ended. The pool never
  // has fewer workers than it should.
  void ReplaceAll() {
    std::vector<std::pair<PoolClock::time_point, pid_t>> by_age;
    for (const auto& [pid, worker] : workers_) {
      if (!worker.retiring) by_age.emplace_back(worker.started, pid);
    }
    std::sort(by_age.begin(), by_age.end());
    to_replace_.clear();
    for (const auto& entry : by_age) to_replace_.push_back(entry.second);
    if (replacing_ == 0) ReplaceNext(PoolClock::now());
  }

  void ReplaceNext(PoolClock::time_point now) {
    while (!to_replace_.empty()) {
      const pid_t pid = to_replace_.front();
      to_replace_.pop_front();
      const auto found = workers_.find(pid);
      if (found == workers_.end() || found->second.retiring) continue;  // ended meanwhile
      found->second.retiring = true;
      replacing_ = pid;
      due_.push_back(now);
      ::kill(pid, SIGTERM);
      return;
    }
  }

  WorkerLaunch& launch_;
  RestartBackoff backoff_;
  std::map<pid_t, Worker> workers_;
  // When each missing worker is to be started: one entry per gap.
  std::vector<PoolClock::time_point> due_;
  PoolClock::time_point last_quick_end_;
  std::deque<pid_t> to_replace_;
  pid_t replacing_ = 0;
  bool stopping_ = false;
};

}  // namespace

int FindPoolSocket(std::string& problem) {
  const int passed = ServiceManagerSocket(problem);
  if (passed >= 0 || !problem.empty()) return passed;
  if (IsListeningSocket(kStandardInput)) return kStandardInput;
  problem = "no listening socket: standard input is none and systemd passed none";
  return -1;
}

int RunWorkerPool(const WorkerPoolSettings& settings, int listening_fd) {
  PoolSignals signals;
  WorkerLaunch launch(settings.command, listening_fd, signals);
  WorkerPool pool(settings, launch);
  return pool.Run(signals.Fd());
}

}  // namespace kupec
