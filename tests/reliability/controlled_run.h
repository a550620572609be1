// Runs the real program under conditions a test sets up: a file size limit
// (a full disk as the program meets it: writes fall short), without the
// file-permission override a root user has (so read-only directories are
// read-only for it too), or traced and killed with SIGKILL on entering its
// n-th system call after it first opened its cart (a crash at an exact
// point, and every point can be tried in turn).
//
// Standard input, output and error are memory files, so a stopped or killed
// program never blocks on a pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/program_run.h"

namespace kupec::reliability {

struct RunControls {
  std::optional<rlim_t> file_size_limit;  // bytes
  bool obey_file_permissions = false;
};

inline RunControls FileSizeLimit(rlim_t bytes) {
  RunControls controls;
  controls.file_size_limit = bytes;
  return controls;
}

inline RunControls FilePermissionsObeyed(bool obeyed) {
  RunControls controls;
  controls.obey_file_permissions = obeyed;
  return controls;
}

namespace detail {

inline int MemoryFile(const char* name, std::string_view bytes) {
  const int fd = ::memfd_create(name, 0);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write to a memory file failed");
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

inline std::string ReadMemoryFile(int fd) {
  std::string bytes;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Arguments and environment prepared before fork, so the child only calls
// what is safe between fork and exec.
struct Launch {
  explicit Launch(const testing::ProgramRun& run) {
    texts.push_back(run.program);
    for (const auto& argument : run.arguments) texts.push_back(argument);
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (const auto& [name, value] : run.environment) env_texts.push_back(name + "=" + value);
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    in = MemoryFile("stdin", run.input);
    out = MemoryFile("stdout", "");
    err = MemoryFile("stderr", "");
  }
  // In the child: bind the standard streams and the working directory.
  void Prepare(const testing::ProgramRun& run) const {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!run.working_directory.empty() && ::chdir(run.working_directory.c_str()) != 0) _exit(126);
  }
  testing::ProgramResult Collect(int status) {
    ::close(in);
    testing::ProgramResult result;
    result.output = ReadMemoryFile(out);
    result.error = ReadMemoryFile(err);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }
  std::vector<std::string> texts, env_texts;
  std::vector<char*> argv, envp;
  int in = -1, out = -1, err = -1;
};

// Reads both pipes to their ends, together, so neither fills up.
inline void Drain(int out_fd, std::string& out, int err_fd, std::string& err) {
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd ? out : err;
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
        continue;
      }
      ::close(fds[i].fd);
      (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
    }
  }
}

inline int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace detail

// The exit code of a child that could not apply its controls.
inline constexpr int kControlsFailed = 125;

// Standard output and error are pipes here: a file size limit would cut
// them short as it cuts the cart.
inline testing::ProgramResult RunControlled(const testing::ProgramRun& run,
                                            const RunControls& controls) {
  detail::Launch launch(run);
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    launch.Prepare(run);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    if (controls.file_size_limit) {
      const rlimit limit{*controls.file_size_limit, *controls.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kControlsFailed);
    }
    if (controls.obey_file_permissions && ::geteuid() == 0) {
      // Dropped from the bounding set, the overrides are gone after exec
      // although the program still runs as root.
      for (int capability : {1 /* DAC_OVERRIDE */, 2 /* DAC_READ_SEARCH */, 3 /* FOWNER */}) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) _exit(kControlsFailed);
      }
    }
    ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::string output, error;
  detail::Drain(out_pipe[0], output, err_pipe[0], error);
  testing::ProgramResult result = launch.Collect(detail::WaitFor(pid));
  result.output = std::move(output);
  result.error = std::move(error);
  return result;
}

struct TracedRun {
  testing::ProgramResult result;
  bool killed = false;
  // System calls entered from the first opening of a path below Hosts/ to
  // the end (or to the kill).
  int calls_counted = 0;
};

// Runs the program traced. From its first open of a path below "Hosts/" (or
// of Hosts/ itself as a directory)
// the system calls it enters are counted from 0; on entering call kill_at
// it is killed with SIGKILL, so exactly the calls before it have taken
// effect. kill_at < 0 only counts. Only on x86-64 Linux.
inline TracedRun RunKilledAtCall(testing::ProgramRun run, int kill_at) {
#if defined(__x86_64__)
  // A leak check cannot run under a tracer; it has no bearing on a crash.
  run.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  detail::Launch launch(run);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    launch.Prepare(run);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execve(launch.argv[0], launch.argv.data(), launch.envp.data());
    _exit(127);
  }
  TracedRun traced;
  int status = detail::WaitFor(pid);
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
  bool inside_call = false;
  bool counting = false;
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    status = detail::WaitFor(pid);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    if (signal != (SIGTRAP | 0x80)) {
      // An event stop (the exec) delivers nothing; a real signal goes on.
      if (signal != SIGTRAP && status >> 16 == 0) deliver = signal;
      continue;
    }
    inside_call = !inside_call;
    if (!inside_call) continue;  // the call's exit
    user_regs_struct regs;
    ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    if (!counting) {
      const long call = static_cast<long>(regs.orig_rax);
      unsigned long long path_at = 0;
      unsigned long long flags = 0;
      if (call == SYS_openat) path_at = regs.rsi, flags = regs.rdx;
      if (call == SYS_open || call == SYS_creat) path_at = regs.rdi, flags = regs.rsi;
      if (path_at != 0) {
        std::string path;
        for (int word = 0; word < 2 && path.size() < 6; ++word) {
          errno = 0;
          const long bytes =
              ::ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(path_at + 8 * word), nullptr);
          if (errno != 0) break;
          path.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
        }
        // A cart path, or the carts' directory opened to reach the carts
        // through it (confinement opens it earlier, but not as a directory).
        counting = path.starts_with("Hosts/") ||
                   (std::string_view(path.c_str()) == "Hosts" && (flags & O_DIRECTORY) != 0);
      }
    }
    if (!counting) continue;
    if (traced.calls_counted == kill_at) {
      ::kill(pid, SIGKILL);
      traced.killed = true;
      status = detail::WaitFor(pid);
      break;
    }
    ++traced.calls_counted;
  }
  traced.result = launch.Collect(status);
  return traced;
#else
  (void)run;
  (void)kill_at;
  throw std::runtime_error("tracing is written for x86-64 only");
#endif
}

}  // namespace kupec::reliability
