// kupec-pool, the FastCGI workers' supervisor, run for real on a listening
// socket of the test's own: with a stand-in worker that notes its starts
// and stops (pool_stand_in_worker.cpp), and with the shop program itself.
#include "pool/worker_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/shop_requests.h"
#include "tests/support/fastcgi_client.h"

namespace kupec::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the stand-in's notes

// How late a start may come after its due time on a busy machine.
constexpr auto kSlack = 300ms;

long long NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}
std::chrono::milliseconds Between(long long from_ns, long long to_ns) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(to_ns - from_ns));
}

// One line of the stand-in's log.
struct Note {
  std::string kind;  // "start" or "stop"
  pid_t pid = 0;
  long long ns = 0;
  bool listening = false;
  bool listen_env = false;
  std::string cwd;
};

// How the pool gets its socket.
enum class Passing {
  kStandardInput,
  kSystemd,          // fd 3, LISTEN_PID its own pid, LISTEN_FDS as given
  kSystemdForOther,  // fd 3, but LISTEN_PID another process's
  kNothing,          // /dev/null as standard input
  kConnectedSocket,  // a socket, but no listening one
};

class ListeningSocket {
 public:
  ListeningSocket() {
    static int next = 0;
    address_ = "kupec-pool-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path + 1, address_.data(), address_.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address_.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
        ::listen(fd_, 128) != 0) {
      throw std::runtime_error("cannot listen on " + address_);
    }
  }
  ~ListeningSocket() { ::close(fd_); }
  int Fd() const { return fd_; }
  const std::string& Address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// kupec-pool running in a scratch directory, in a process group of its own
// that the test kills whole if the pool is still there at the end.
class PoolRun {
 public:
  PoolRun(const ScratchSite& site, std::vector<std::string> arguments,
          Passing passing = Passing::kStandardInput, std::string listen_fds = "1")
      : site_(site) {
    arguments.insert(arguments.begin(), KUPEC_POOL_PROGRAM);
    std::vector<char*> argv;
    for (std::string& word : arguments) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string errors = ErrorsPath();
    const std::string output = site.Path() + "/pool.out";
    int pair[2] = {-1, -1};
    if (passing == Passing::kConnectedSocket) ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      if (passing == Passing::kStandardInput) ::dup2(socket_.Fd(), 0);
      if (passing == Passing::kConnectedSocket) ::dup2(pair[0], 0);
      if (passing == Passing::kSystemd || passing == Passing::kSystemdForOther) {
        if (socket_.Fd() == 3) {
          ::fcntl(3, F_SETFD, 0);
        } else {
          ::dup2(socket_.Fd(), 3);
        }
        const pid_t named = passing == Passing::kSystemd ? ::getpid() : ::getppid();
        ::setenv("LISTEN_PID", std::to_string(named).c_str(), 1);
        ::setenv("LISTEN_FDS", listen_fds.c_str(), 1);
        ::setenv("LISTEN_FDNAMES", "kupec", 1);
      }
      ::dup2(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      if (::chdir(site.Path().c_str()) != 0) _exit(126);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    if (pair[0] >= 0) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
  ~PoolRun() {
    if (!exit_code_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PoolRun(const PoolRun&) = delete;
  PoolRun& operator=(const PoolRun&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Address() const { return socket_.Address(); }
  std::string LogPath() const { return site_.Path() + "/workers.log"; }
  std::string ErrorsPath() const { return site_.Path() + "/pool.err"; }
  std::string CrashPath() const { return site_.Path() + "/crash"; }

  std::vector<Note> Notes(const std::string& kind) const {
    std::vector<Note> notes;
    std::ifstream log(LogPath());
    std::string line;
    while (std::getline(log, line)) {
      std::istringstream words(line);
      Note note;
      words >> note.kind >> note.pid >> note.ns;
      if (note.kind == "start") words >> note.listening >> note.listen_env >> note.cwd;
      if (note.kind == kind) notes.push_back(note);
    }
    return notes;
  }
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    std::ifstream errors(ErrorsPath());
    std::string line;
    while (std::getline(errors, line)) lines.push_back(line);
    return lines;
  }
  std::string Output() const { return site_.ReadFile("pool.out"); }

  // Waits until the condition holds; false after the timeout.
  bool WaitUntil(const std::function<bool()>& condition, Clock::duration timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool WaitForStarts(size_t count, Clock::duration timeout = 10s) const {
    return WaitUntil([&] { return Notes("start").size() >= count; }, timeout);
  }
  // The exit code once the pool ended (-1 for a signal), or nothing after
  // the timeout.
  std::optional<int> WaitExit(Clock::duration timeout = 10s) {
    WaitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        timeout);
    return exit_code_;
  }
  bool Running() {
    int status = 0;
    if (exit_code_ || ::waitpid(pid_, &status, WNOHANG) == 0) return !exit_code_;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }

 private:
  const ScratchSite& site_;
  ListeningSocket socket_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// The stand-in worker's command: its log, and the file that makes it crash.
std::vector<std::string> StandIn(const ScratchSite& site) {
  return {KUPEC_POOL_STAND_IN, site.Path() + "/workers.log", site.Path() + "/crash"};
}

std::vector<std::string> With(std::vector<std::string> options,
                              const std::vector<std::string>& command) {
  options.push_back("--");
  options.insert(options.end(), command.begin(), command.end());
  return options;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

bool Gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(KupecPool, RefusesBadArgumentsAndAStartWithoutAListeningSocket) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool command;  // the stand-in's command follows, after "--"
    Passing passing;
    int exit_code;
    const char* message;  // on standard error, or standard output for --help
  };
  const std::vector<Case> cases = {
      {"help", {"--help"}, true, Passing::kStandardInput, 0, "usage: kupec-pool [--workers N]"},
      {"no workers",
       {"--workers", "0"},
       true,
       Passing::kStandardInput,
       2,
       "--workers takes 1 to 256"},
      {"too many workers", {"--workers", "257"}, true, Passing::kStandardInput, 2, "1 to 256"},
      {"workers no number", {"--workers", "4x"}, true, Passing::kStandardInput, 2, "1 to 256"},
      {"backoff limit too short",
       {"--backoff-limit", "49"},
       true,
       Passing::kStandardInput,
       2,
       "--backoff-limit takes 50 to 3600000"},
      {"option without its number",
       {"--backoff-limit"},
       false,
       Passing::kStandardInput,
       2,
       "--backoff-limit needs a number"},
      {"unknown option",
       {"--retry", "3"},
       true,
       Passing::kStandardInput,
       2,
       "unknown option --retry"},
      {"no program",
       {"--workers", "2"},
       false,
       Passing::kStandardInput,
       2,
       "no worker program given"},
      {"no program after --", {"--"}, false, Passing::kStandardInput, 2, "no worker program given"},
      {"input not a socket", {}, true, Passing::kNothing, 1, "kupec-pool: no listening socket"},
      {"input a connected socket",
       {},
       true,
       Passing::kConnectedSocket,
       1,
       "kupec-pool: no listening socket"},
      {"systemd's sockets for another process",
       {},
       true,
       Passing::kSystemdForOther,
       1,
       "kupec-pool: no listening socket"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    ScratchSite site;
    std::vector<std::string> arguments = test.arguments;
    if (test.command) arguments = With(arguments, StandIn(site));
    PoolRun pool(site, arguments, test.passing);
    EXPECT_EQ(pool.WaitExit(), test.exit_code);
    const std::vector<std::string> errors = pool.ErrorLines();
    if (test.exit_code == 0) {
      EXPECT_NE(pool.Output().find(test.message), std::string::npos) << pool.Output();
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors.front().find(test.message), std::string::npos) << errors.front();
    }
    if (test.exit_code == 1) {
      EXPECT_EQ(errors.size(), 1u);  // one line, no usage
    }
    EXPECT_TRUE(pool.Notes("start").empty()) << "a worker was started";
  }
  // systemd passing two sockets to the pool itself.
  ScratchSite site;
  PoolRun pool(site, {"--", KUPEC_POOL_STAND_IN, site.Path() + "/workers.log"}, Passing::kSystemd,
               "2");
  EXPECT_EQ(pool.WaitExit(), 1);
  EXPECT_EQ(pool.ErrorLines(),
            std::vector<std::string>{
                "kupec-pool: systemd passed 2 sockets; one listening socket is needed"});
}

TEST(KupecPool, StartsTheWorkersOnItsSocketInItsDirectory) {
  for (const Passing passing : {Passing::kStandardInput, Passing::kSystemd}) {
    SCOPED_TRACE(passing == Passing::kSystemd ? "passed by systemd" : "standard input");
    ScratchSite site;
    PoolRun pool(site, With({"--workers", "3"}, StandIn(site)), passing);
    ASSERT_TRUE(pool.WaitForStarts(3));
    std::this_thread::sleep_for(200ms);  // no more than asked for
    const std::vector<Note> starts = pool.Notes("start");
    ASSERT_EQ(starts.size(), 3u);
    for (const Note& start : starts) {
      EXPECT_TRUE(start.listening) << "standard input is the listening socket";
      EXPECT_FALSE(start.listen_env) << "systemd's variables are the pool's alone";
      EXPECT_EQ(start.cwd, std::filesystem::canonical(site.Path()).string());
    }
    ::kill(pool.Pid(), SIGTERM);
    EXPECT_EQ(pool.WaitExit(), 0);
  }
  // Four workers by default.
  ScratchSite site;
  PoolRun pool(site, With({}, StandIn(site)));
  ASSERT_TRUE(pool.WaitForStarts(4));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.Notes("start").size(), 4u);
}

TEST(KupecPool, ReplacesAKilledWorkerAtOnceAndAYoungOneAfterAWait) {
  ScratchSite site;
  PoolRun pool(site, With({"--workers", "3"}, StandIn(site)));
  ASSERT_TRUE(pool.WaitForStarts(3));
  std::this_thread::sleep_for(kWorkerSettleTime + 200ms);

  // One that ran long enough: replaced at once.
  const Note old = pool.Notes("start").front();
  long long killed = NowNanoseconds();
  ASSERT_EQ(::kill(old.pid, SIGKILL), 0);
  ASSERT_TRUE(pool.WaitForStarts(4));
  const Note successor = pool.Notes("start").back();
  EXPECT_LT(Between(killed, successor.ns), kSlack);
  EXPECT_TRUE(successor.listening);
  EXPECT_EQ(CountLines(pool.ErrorLines(),
                       "kupec-pool: worker " + std::to_string(old.pid) + " ended by signal 9"),
            1u);

  // Its successor, killed young, counts as a quick death: the wait.
  killed = NowNanoseconds();
  ASSERT_EQ(::kill(successor.pid, SIGKILL), 0);
  ASSERT_TRUE(pool.WaitForStarts(5));
  const auto waited = Between(killed, pool.Notes("start").back().ns);
  EXPECT_GE(waited, kFirstRestartWait);
  EXPECT_LT(waited, kFirstRestartWait + kSlack);

  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.Notes("start").size(), 5u) << "three workers, no more";
  EXPECT_EQ(CountLines(pool.ErrorLines(), "ended by signal 9"), 2u);
}

TEST(KupecPool, CrashLoopWaitsLongerUpToTheLimitAndStartsOverOnceHealthy) {
  ScratchSite site;
  site.WriteFile("crash", "");
  PoolRun pool(site, With({"--workers", "1", "--backoff-limit", "400"}, StandIn(site)));
  constexpr size_t kStarts = 9;
  ASSERT_TRUE(pool.WaitForStarts(kStarts));
  std::filesystem::remove(pool.CrashPath());
  std::vector<Note> starts = pool.Notes("start");
  const std::vector<std::chrono::milliseconds> waits = {50ms,  100ms, 200ms, 400ms,
                                                        400ms, 400ms, 400ms, 400ms};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 2));
    const auto gap = Between(starts[i].ns, starts[i + 1].ns);
    EXPECT_GE(gap, waits[i]);
    EXPECT_LT(gap, waits[i] + kSlack) << "never longer than the wait without a worker";
  }
  // One line for each that ended; the last may still be running.
  const size_t ended = CountLines(pool.ErrorLines(), "ended with status 3");
  EXPECT_GE(ended, kStarts - 1);
  EXPECT_LE(ended, pool.Notes("start").size());

  // Healthy again: the next worker stays (or the last one started, should it
  // look for the crash file only after its removal). Once it has run long
  // enough, a quick death waits the least again.
  ASSERT_TRUE(pool.WaitUntil(
      [&] {
        const std::vector<Note> now = pool.Notes("start");
        return Between(now.back().ns, NowNanoseconds()) > kWorkerSettleTime + 200ms;
      },
      5s));
  const Note healthy = pool.Notes("start").back();
  const size_t before = pool.Notes("start").size();
  site.WriteFile("crash", "");
  ASSERT_EQ(::kill(healthy.pid, SIGKILL), 0);
  ASSERT_TRUE(pool.WaitForStarts(before + 2));
  starts = pool.Notes("start");
  const auto gap = Between(starts[before].ns, starts[before + 1].ns);
  EXPECT_GE(gap, kFirstRestartWait);
  EXPECT_LT(gap, kFirstRestartWait + kSlack);
}

TEST(KupecPool, NeverGivesUpOnAWorkerThatEndsAtOnce) {
  ScratchSite site;
  site.WriteFile("crash", "");
  PoolRun pool(site, With({"--workers", "2", "--backoff-limit", "50"}, StandIn(site)));
  ASSERT_TRUE(pool.WaitForStarts(40, 30s));
  EXPECT_TRUE(pool.Running());
  EXPECT_GE(CountLines(pool.ErrorLines(), "ended with status 3"), 38u);

  // Once the workers stay, two of them serve; none ends.
  std::filesystem::remove(pool.CrashPath());
  std::this_thread::sleep_for(50ms + kSlack);
  const size_t started = pool.Notes("start").size();
  const size_t ended = CountLines(pool.ErrorLines(), "ended with status 3");
  EXPECT_EQ(started - ended, 2u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool.Notes("start").size(), started);
  ::kill(pool.Pid(), SIGTERM);
  EXPECT_EQ(pool.WaitExit(), 0);
  EXPECT_EQ(pool.Notes("stop").size(), 2u);
}

TEST(KupecPool, KeepsTryingAProgramThatCannotBeStarted) {
  // Say, one being replaced by a deployment: it may be there again soon.
  ScratchSite site;
  const std::string program = site.Path() + "/not-yet-there";
  PoolRun pool(site, {"--workers", "1", "--backoff-limit", "100", "--", program});
  ASSERT_TRUE(pool.WaitUntil(
      [&] { return CountLines(pool.ErrorLines(), "cannot start " + program) >= 6; }, 5s));
  EXPECT_TRUE(pool.Running());
  // Waits of 50 and 100 ms: no busy loop.
  std::this_thread::sleep_for(500ms);
  const size_t tries = CountLines(pool.ErrorLines(), "cannot start " + program);
  EXPECT_LE(tries, 6u + 500 / 100 + 1);
  EXPECT_EQ(pool.ErrorLines().front(),
            "kupec-pool: cannot start " + program + ": No such file or directory");
  // Once the program is there it runs (the stand-in, given no log, ends at
  // once with status 2).
  std::filesystem::copy_file(KUPEC_POOL_STAND_IN, program);
  EXPECT_TRUE(pool.WaitUntil(
      [&] { return CountLines(pool.ErrorLines(), "ended with status 2") >= 1; }, 2s));
}

TEST(KupecPool, StopSignalEndsEveryWorkerAfterItsRequestThenThePool) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    ScratchSite site;
    PoolRun pool(site, With({"--workers", "3"}, StandIn(site)));
    ASSERT_TRUE(pool.WaitForStarts(3));
    const long long sent = NowNanoseconds();
    ASSERT_EQ(::kill(pool.Pid(), signal), 0);
    EXPECT_EQ(pool.WaitExit(), 0);
    // Each stand-in takes 300 ms after SIGTERM; the pool waited for all.
    const std::vector<Note> stops = pool.Notes("stop");
    EXPECT_EQ(stops.size(), 3u);
    for (const Note& stop : stops) EXPECT_GE(Between(sent, stop.ns), 300ms);
    EXPECT_EQ(pool.Notes("start").size(), 3u) << "none started again";
    for (const Note& start : pool.Notes("start")) EXPECT_TRUE(Gone(start.pid));
    EXPECT_EQ(CountLines(pool.ErrorLines(), "ended with status 0"), 3u);
  }
}

// The note of that kind from that worker.
std::optional<Note> NoteOf(const std::vector<Note>& notes, pid_t pid) {
  for (const Note& note : notes) {
    if (note.pid == pid) return note;
  }
  return std::nullopt;
}

TEST(KupecPool, HangupReplacesTheWorkersOneAtATimeEachOnceItsSuccessorIsReady) {
  ScratchSite site;
  PoolRun pool(site, With({"--workers", "2"}, StandIn(site)));
  ASSERT_TRUE(pool.WaitUntil([&] { return pool.Notes("ready").size() >= 2; }, 10s));
  const std::vector<Note> old = pool.Notes("start");
  ASSERT_EQ(::kill(pool.Pid(), SIGHUP), 0);
  ASSERT_TRUE(pool.WaitUntil([&] { return pool.Notes("stop").size() >= 2; }, 10s));
  std::this_thread::sleep_for(200ms);
  const std::vector<Note> starts = pool.Notes("start");
  const std::vector<Note> readies = pool.Notes("ready");
  const std::vector<Note> terms = pool.Notes("term");
  const std::vector<Note> stops = pool.Notes("stop");
  ASSERT_EQ(starts.size(), 4u);
  ASSERT_EQ(stops.size(), 2u);
  // The old ones ended one at a time, in the order the pool keeps them
  // (which the order of their own start notes need not show on a busy
  // machine). Each was asked to end only once its successor was ready, and
  // the next successor started only once the one before had ended.
  std::vector<Note> replaced;  // the old workers' term notes, as they came
  for (const Note& worker : {old[0], old[1]}) {
    const std::optional<Note> term = NoteOf(terms, worker.pid);
    ASSERT_TRUE(term) << "worker " << worker.pid << " was not asked to end";
    ASSERT_TRUE(NoteOf(stops, worker.pid)) << "worker " << worker.pid << " did not end";
    replaced.push_back(*term);
  }
  std::sort(replaced.begin(), replaced.end(),
            [](const Note& a, const Note& b) { return a.ns < b.ns; });
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("replacement " + std::to_string(i));
    const std::optional<Note> successor_ready = NoteOf(readies, starts[2 + i].pid);
    ASSERT_TRUE(successor_ready);
    EXPECT_GT(replaced[i].ns, successor_ready->ns);
    if (i == 1) {
      EXPECT_GE(starts[3].ns, NoteOf(stops, replaced[0].pid)->ns);
    }
  }
  EXPECT_TRUE(pool.Running());
  EXPECT_EQ(CountLines(pool.ErrorLines(), "ended with status 0"), 2u);
}

// A successor that ends before it is ready (a broken new build): the old
// workers go on serving, and a later SIGHUP replaces them.
TEST(KupecPool, HangupWithASuccessorThatNeverGetsReadyKeepsTheOldWorkers) {
  ScratchSite site;
  PoolRun pool(site, With({"--workers", "2"}, StandIn(site)));
  ASSERT_TRUE(pool.WaitUntil([&] { return pool.Notes("ready").size() >= 2; }, 10s));
  const std::vector<Note> old = pool.Notes("start");
  site.WriteFile("crash", "");
  ASSERT_EQ(::kill(pool.Pid(), SIGHUP), 0);
  ASSERT_TRUE(pool.WaitUntil(
      [&] { return CountLines(pool.ErrorLines(), "ended before it was ready") >= 1; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pool.Notes("term").size(), 0u);
  EXPECT_EQ(pool.Notes("start").size(), 3u) << "one successor tried, no more";
  for (const Note& worker : old) EXPECT_FALSE(Gone(worker.pid));

  std::filesystem::remove(pool.CrashPath());
  ASSERT_EQ(::kill(pool.Pid(), SIGHUP), 0);
  ASSERT_TRUE(pool.WaitUntil([&] { return pool.Notes("stop").size() >= 2; }, 10s));
  for (const Note& worker : old) EXPECT_TRUE(NoteOf(pool.Notes("stop"), worker.pid));
  EXPECT_TRUE(pool.Running());
}

// The pool's workers, from /proc: the processes whose parent it is.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

TEST(KupecPool, TheShopAnswersAgainSoonAfterEveryWorkerWasKilled) {
  ScratchSite site;
  PoolRun pool(site, {"--workers", "2", "--", KUPEC_CGI_PROGRAM});
  const ProgramRun catalog =
      reliability::ProgramRunFor("", reliability::PostRequest("", "posun=Mines"));
  auto ask = [&] {
    FastCGIConnection connection(pool.Address());
    connection.Send(RequestRecords(1, catalog.environment, catalog.input));
    return connection.Receive(1, 10000);
  };
  FastCGIAnswer answer = ask();
  ASSERT_TRUE(answer.ended);
  EXPECT_NE(answer.out.find("<title>T.R.K. - Mines</title>"), std::string::npos);
  ASSERT_TRUE(pool.WaitUntil([&] { return ChildrenOf(pool.Pid()).size() == 2; }, 5s));

  // Every worker killed as soon as it appears, for longer than the waits
  // take to grow to their limit.
  const auto killing_ends = Clock::now() + 2500ms;
  while (Clock::now() < killing_ends) {
    for (const pid_t worker : ChildrenOf(pool.Pid())) ::kill(worker, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
  const auto killed = Clock::now();
  answer = ask();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  ASSERT_TRUE(answer.ended) << "the request waited on the socket for a new worker";
  EXPECT_NE(answer.out.find("<title>T.R.K. - Mines</title>"), std::string::npos);
  EXPECT_LT(took, 1000ms + kSlack) << "within the default backoff limit";
  // Waits of 50, 100, 200, 400 ms, then 1 s each: few starts, and more than
  // the first two workers.
  const size_t kills = CountLines(pool.ErrorLines(), "ended by signal 9");
  EXPECT_GE(kills, 4u);
  EXPECT_LE(kills, 12u);
  ::kill(pool.Pid(), SIGTERM);
  EXPECT_EQ(pool.WaitExit(), 0);
  std::printf(
      "[ figures  ] kupec-pool: the catalog page answered %lld ms after every worker "
      "was killed for 2.5 s (%zu kills)\n",
      static_cast<long long>(took.count()), kills);
}

}  // namespace
}  // namespace kupec::testing
