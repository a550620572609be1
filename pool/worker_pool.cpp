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
#include <optional>
#include <string_view>

#include "platform/exceptions.h"
#include "platform/listening_socket.h"
#include "platform/raw_io.h"
#include "platform/supervisor_ready.h"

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
// writing end of its readiness pipe at kReadyFd (named in its environment),
// the signal mask and dispositions the pool itself was given.
class WorkerLaunch {
 public:
  WorkerLaunch(const std::vector<std::string>& command, int listening_fd,
               const PoolSignals& signals)
      : command_(command), listening_fd_(listening_fd) {
    for (std::string& word : command_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    const std::string ready_prefix = std::string(kReadyFdVariable) + "=";
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!std::string_view(*variable).starts_with(ready_prefix)) environment_.push_back(*variable);
    }
    ready_variable_ = ready_prefix + std::to_string(kReadyFd);
    environment_.push_back(ready_variable_.data());
    environment_.push_back(nullptr);
    if (::posix_spawnattr_init(&attributes_) != 0) {
      throw EInOutError("Cannot prepare the workers' start");
    }
    sigset_t to_default;
    sigemptyset(&to_default);
    sigaddset(&to_default, SIGCHLD);
    if (signals.PipeWasDefault()) sigaddset(&to_default, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes_, &signals.FoundMask());
    ::posix_spawnattr_setsigdefault(&attributes_, &to_default);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~WorkerLaunch() { ::posix_spawnattr_destroy(&attributes_); }
  WorkerLaunch(const WorkerLaunch&) = delete;
  WorkerLaunch& operator=(const WorkerLaunch&) = delete;

  // The new worker's pid, or 0 with the error in `error`. ready_fd is the
  // writing end of the worker's readiness pipe.
  pid_t Start(int ready_fd, int& error) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
      error = ENOMEM;
      return 0;
    }
    // Standard input first: the listening socket may sit at kReadyFd.
    if (listening_fd_ != kStandardInput) {
      ::posix_spawn_file_actions_adddup2(&actions, listening_fd_, kStandardInput);
    }
    ::posix_spawn_file_actions_adddup2(&actions, ready_fd, kReadyFd);
    pid_t pid = 0;
    error =
        ::posix_spawnp(&pid, argv_[0], &actions, &attributes_, argv_.data(), environment_.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : 0;
  }
  const std::string& Program() const noexcept { return command_.front(); }

 private:
  std::vector<std::string> command_;
  std::vector<char*> argv_;
  std::string ready_variable_;
  std::vector<char*> environment_;
  int listening_fd_;
  posix_spawnattr_t attributes_;
};

// The reading end of a worker's readiness pipe; its writing end goes to the
// worker (never at kReadyFd in the pool, where a dup2 onto itself would
// keep it close-on-exec).
struct ReadinessPipe {
  int read_fd = -1;
  int write_fd = -1;
};

bool OpenReadinessPipe(ReadinessPipe& pipe, int& error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = errno;
    return false;
  }
  if (ends[1] == kReadyFd) {
    const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kReadyFd + 1);
    error = errno;
    ::close(ends[1]);
    if (moved < 0) {
      ::close(ends[0]);
      return false;
    }
    ends[1] = moved;
  }
  pipe = {ends[0], ends[1]};
  return true;
}

class WorkerPool {
 public:
  WorkerPool(const WorkerPoolSettings& settings, WorkerLaunch& launch)
      : launch_(launch), backoff_(settings.backoff_limit), last_quick_end_(PoolClock::now()) {
    due_.assign(static_cast<size_t>(settings.workers), last_quick_end_);
  }
  ~WorkerPool() {
    for (auto& entry : workers_) CloseReadiness(entry.second);
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int Run(int signal_fd) {
    for (;;) {
      ReapEnded();
      if (stopping_ && workers_.empty()) return 0;
      StartDue();
      WaitForSignal(signal_fd);
      TakeReadiness();
      TakeSignals(signal_fd);
    }
  }

 private:
  struct Worker {
    PoolClock::time_point started;
    bool retiring = false;  // asked to end by a SIGHUP, or to end once its successor is ready
    bool ready = false;     // it said so on its readiness pipe
    int ready_fd = -1;      // the pipe's reading end, while the pool still listens on it
    pid_t replaces = 0;     // the worker it takes over from on a SIGHUP, until it is ready
  };

  static void CloseReadiness(Worker& worker) noexcept {
    if (worker.ready_fd >= 0) ::close(worker.ready_fd);
    worker.ready_fd = -1;
  }

  void StartDue() {
    const PoolClock::time_point now = PoolClock::now();
    std::vector<PoolClock::time_point> waiting;
    waiting.swap(due_);
    for (const PoolClock::time_point due : waiting) {
      if (due <= now) {
        if (StartOne(now, 0) == 0) due_.push_back(now + backoff_.WorkerEnded(milliseconds{0}));
      } else {
        due_.push_back(due);
      }
    }
  }

  // The new worker's pid, or 0 when it could not be started (reported).
  pid_t StartOne(PoolClock::time_point now, pid_t replaces) {
    int error = 0;
    ReadinessPipe pipe;
    pid_t pid = 0;
    if (OpenReadinessPipe(pipe, error)) {
      pid = launch_.Start(pipe.write_fd, error);
      ::close(pipe.write_fd);
      if (pid == 0) ::close(pipe.read_fd);
    }
    if (pid > 0) {
      workers_[pid] = Worker{now, false, false, pipe.read_fd, replaces};
      return pid;
    }
    Report(QuotedMessage("cannot start ", launch_.Program(), ": ") + std::strerror(error));
    QuickEnd(now);
    return 0;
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
    Worker worker = found->second;
    CloseReadiness(worker);
    workers_.erase(found);
    const std::string how = WIFSIGNALED(status)
                                ? "by signal " + std::to_string(WTERMSIG(status))
                                : "with status " + std::to_string(WEXITSTATUS(status));
    Report("worker " + std::to_string(pid) + " ended " + how);
    if (stopping_) return;
    const PoolClock::time_point now = PoolClock::now();
    if (worker.replaces != 0) {
      // A successor that never got ready: the worker it was to replace goes
      // on serving, and so do the others, since theirs would fare no better.
      const auto old = workers_.find(worker.replaces);
      if (old != workers_.end()) {
        old->second.retiring = false;
      } else {  // that one ended meanwhile: its place is empty
        due_.push_back(now + backoff_.WorkerEnded(milliseconds{0}));
      }
      Report("worker " + std::to_string(pid) + " ended before it was ready; the reload stops, " +
             "the workers it was to replace go on serving");
      to_replace_.clear();
      replacing_ = 0;
      return;
    }
    if (worker.retiring) {  // its successor is running already
      if (pid == replacing_ && !SuccessorWaiting(pid)) {
        replacing_ = 0;
        ReplaceNext(now);
      }
      return;
    }
    const auto lived = std::chrono::duration_cast<milliseconds>(now - worker.started);
    if (lived < kWorkerSettleTime) QuickEnd(now);
    due_.push_back(now + backoff_.WorkerEnded(lived));
  }

  // Whether a successor of that worker is started and not ready yet.
  bool SuccessorWaiting(pid_t old) const {
    return std::any_of(workers_.begin(), workers_.end(),
                       [&](const auto& entry) { return entry.second.replaces == old; });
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
    std::optional<PoolClock::time_point> until;
    if (!due_.empty()) until = *std::min_element(due_.begin(), due_.end());
    std::vector<pollfd> watched = {{signal_fd, POLLIN, 0}};
    for (const auto& [pid, worker] : workers_) {
      if (worker.ready_fd >= 0) watched.push_back({worker.ready_fd, POLLIN, 0});
      if (worker.replaces != 0) {
        const PoolClock::time_point by = worker.started + kSuccessorReadyWait;
        until = until ? std::min(*until, by) : by;
      }
    }
    timespec timeout{};
    if (until) {
      const auto left = *until - PoolClock::now();
      const auto nanoseconds =
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
      timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    }
    if (::ppoll(watched.data(), watched.size(), until ? &timeout : nullptr, nullptr) < 0 &&
        errno != EINTR) {
      throw SystemError("Cannot wait for signals", errno);
    }
  }

  // Workers that said they are ready, or closed their pipe unsaid; and
  // successors that took too long.
  void TakeReadiness() {
    const PoolClock::time_point now = PoolClock::now();
    std::vector<pid_t> successors_ready;
    for (auto& [pid, worker] : workers_) {
      if (worker.ready_fd >= 0) {
        char byte = 0;
        const long n = ReadOnce(worker.ready_fd, &byte, 1);
        if (n == 1) {
          worker.ready = true;
          CloseReadiness(worker);
        } else if (n == 0) {
          CloseReadiness(worker);  // it ends, or never tells: its wait decides
        }
      }
      if (worker.replaces == 0) continue;
      if (worker.ready) {
        successors_ready.push_back(pid);
      } else if (now - worker.started >= kSuccessorReadyWait && !worker.retiring) {
        Report("worker " + std::to_string(pid) + " was not ready within " +
               std::to_string(kSuccessorReadyWait.count()) + " ms; it is stopped");
        worker.retiring = true;
        ::kill(pid, SIGKILL);
      }
    }
    for (const pid_t pid : successors_ready) SuccessorReady(pid, now);
  }

  // The old worker is asked to end only now; the round goes on once it has.
  void SuccessorReady(pid_t pid, PoolClock::time_point now) {
    Worker& successor = workers_.at(pid);
    const pid_t old = successor.replaces;
    successor.replaces = 0;
    if (workers_.count(old) != 0) {
      ::kill(old, SIGTERM);
    } else if (old == replacing_) {  // it ended meanwhile
      replacing_ = 0;
      ReplaceNext(now);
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

  // One at a time, oldest first: a successor starts, and once it is ready
  // its predecessor gets SIGTERM; the next follows once that one has ended.
  // The socket never has fewer workers taking connections than it should.
  void ReplaceAll() {
    std::vector<std::pair<PoolClock::time_point, pid_t>> by_age;
    for (const auto& [pid, worker] : workers_) {
      if (!worker.retiring && worker.replaces == 0) by_age.emplace_back(worker.started, pid);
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
      if (StartOne(now, pid) == 0) {
        Report("the reload stops; the workers it was to replace go on serving");
        to_replace_.clear();
        return;
      }
      workers_.at(pid).retiring = true;
      replacing_ = pid;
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
  pid_t replacing_ = 0;  // the worker whose end the reload waits for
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
