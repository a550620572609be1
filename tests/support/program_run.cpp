/*
 * Carries out one request either in a new child process joined by three pipes or through FastCGI
 * workers kept from earlier requests. The workers sit in a map shared by the whole test program:
 * the first request for a directory and program starts them, and later ones reuse them.
 * ScratchSite's destructor stops those of its directory before it removes the files, so the site
 * must outlive its requests.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "tests/support/fastcgi_client.h"

namespace kupec::testing {
namespace {

std::mutex workers_lock;
std::map<std::pair<std::string, std::string>, std::unique_ptr<FastCGIWorkers>> workers;

// The lock covers only the lookup, and the reference is used after it is released. No one may stop
// the workers of a directory while a request there is still running.
FastCGIWorkers& WorkersFor(const ProgramRun& run) {
  std::lock_guard guard(workers_lock);
  auto& slot = workers[{run.working_directory, run.program}];
  if (!slot) slot = std::make_unique<FastCGIWorkers>(run.program, run.working_directory);
  return *slot;
}

// run.arguments plays no part here, as a worker is started with its name alone.
ProgramResult RunThroughFastCGI(const ProgramRun& run) {
  const FastCGIAnswer answer = WorkersFor(run).Ask(run.environment, run.input, run.input_piece);
  ProgramResult result;
  result.output = answer.out;
  result.error = answer.err;
  // Without an END_REQUEST the result is -1, the same as for a program that did not exit normally.
  result.exit_code = answer.ended ? static_cast<int>(answer.app_status) : -1;
  return result;
}

}  // namespace

std::string TransportName(Transport transport) {
  return transport == Transport::kCGI ? "CGI" : "FastCGI";
}

void StopFastCGIWorkersIn(const std::string& working_directory) {
  // Taken out of the map under the lock but stopped after it, because Stop waits for processes and
  // would hold up requests in other directories.
  std::vector<std::unique_ptr<FastCGIWorkers>> stopping;
  {
    std::lock_guard guard(workers_lock);
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->first.first == working_directory) {
        stopping.push_back(std::move(it->second));
        // erase returns the next entry; the old iterator is no longer valid to step on.
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& stopped : stopping) {
    // Stop empties the list of processes, so the destructor's own Stop finds nothing left to
    // signal.
    for (int code : stopped->Stop()) {
      EXPECT_EQ(code, 0) << "a FastCGI worker in " << working_directory
                         << " did not end with exit code 0 on SIGTERM";
    }
  }
}

ProgramResult RunProgram(const ProgramRun& run) {
  if (run.transport == Transport::kFastCGI) return RunThroughFastCGI(run);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : run.environment) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts{run.program};
  arg_texts.insert(arg_texts.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must drop its copy of the input pipe's write end, or its standard input would
    // never come to an end.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    // 126 stands for a directory that can't be entered, 127 below for a program that can't be
    // started; both reach the caller as the exit code.
    if (!run.working_directory.empty() && chdir(run.working_directory.c_str()) != 0) _exit(126);
    execve(run.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held a write end itself, reading the output would never report the end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A program may exit without reading its whole body. The write then fails and the loop goes on,
  // instead of the signal ending the tests. The setting holds for the whole process from here on.
  signal(SIGPIPE, SIG_IGN);

  // Feed the input and drain both outputs together so no pipe fills up.
  size_t written = 0;
  const size_t piece = run.input_piece == 0 ? run.input.size() : run.input_piece;
  int in_fd = in_pipe[1];
  // With nothing to write, closing at once gives the program its end of input.
  if (run.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  ProgramResult result;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, 30000) <= 0) break;
    for (int i = 0; i < n; ++i) {
      // A hang-up counts as an event too: the read below then returns what is left, and at last 0,
      // which closes that side.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        size_t count = std::min(piece, run.input.size() - written);
        ssize_t w = write(in_fd, run.input.data() + written, count);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing is what tells the program that the body is complete. Input of 10 bytes in pieces
        // of 4 is written as 4, 4 and 2, then closed.
        if (w < 0 || written == run.input.size()) {
          close(in_fd);
          in_fd = -1;
        } else if (run.input_piece != 0) {
          usleep(2000);  // let the reader see each piece on its own
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd ? result.output : result.error;
      if (r > 0) {
        sink.append(buffer, static_cast<size_t>(r));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ScratchSite::ScratchSite() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kupec-site-XXXXXX").string();
  // mkdtemp writes the chosen name over the X letters, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::create_directory(HostsPath());
}

ScratchSite::~ScratchSite() {
  // Workers run inside the directory and could still write there, so they have to end before it is
  // removed.
  StopFastCGIWorkersIn(path_);
  std::error_code ignored;
  // A test may have taken rights away from the directory, and without them its entries could not
  // be deleted. Errors go into a code, as a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchSite::ReadFile(const std::string& relative, bool* exists) const {
  std::ifstream file(path_ + "/" + relative, std::ios::binary);
  if (exists != nullptr) {
    *exists = static_cast<bool>(file) && !std::filesystem::is_directory(path_ + "/" + relative);
  }
  if (!file) return {};
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void ScratchSite::WriteFile(const std::string& relative, const std::string& content) const {
  const std::filesystem::path path = path_ + "/" + relative;
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps line ends as given; an existing file is replaced whole.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace kupec::testing
