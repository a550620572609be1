// The program run as a web server runs it: a clean environment with the CGI
// variables and the body on standard input (or the same as FastCGI records
// to a long-lived worker), the output compared byte for byte. These walks
// show the gateway's own work: the body read whole however it arrives, never
// more than announced, and every failure turned into the exact 500 page with
// exit code 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/error_answer.h"
#include "tests/support/program_run.h"
#include "tests/support/sanitizer.h"

namespace kupec::testing {
namespace {

constexpr const char* kHost = "shop.test";

// The add-to-cart action opens the cart and then reads the form, so a form
// the gateway cannot decode ends there with the gateway's own error.
ProgramRun AddToCart(const ScratchSite& site, std::string body, size_t piece = 0,
                     Transport transport = Transport::kCGI) {
  ProgramRun run;
  run.transport = transport;
  run.program = KUPEC_CGI_PROGRAM;
  run.working_directory = site.Path();
  run.environment = {{"REQUEST_METHOD", "POST"},
                     {"SERVER_PROTOCOL", "HTTP/1.0"},
                     {"PATH_INFO", "/VhoditDoKosiku"},
                     {"SCRIPT_NAME", "/cgi-bin/KupecCGI.exe"},
                     {"HTTP_HOST", kHost},
                     {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                     {"CONTENT_LENGTH", std::to_string(body.size())}};
  run.input = std::move(body);
  run.input_piece = piece;
  return run;
}

void SetVariable(ProgramRun& run, const std::string& name, const std::string& value) {
  for (auto& [existing, old_value] : run.environment) {
    if (existing == name) {
      old_value = value;
      return;
    }
  }
  run.environment.emplace_back(name, value);
}

const std::string kBadEscapeAnswer =
    ExpectedErrorAnswer("EConvertError", "'$zz' is not a valid integer value",
                        "'$zz' is not a valid integer value", 174);

// The cases both transports share: the same table, the same bytes back.
class Gateway : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, Gateway,
                         ::testing::Values(Transport::kCGI, Transport::kFastCGI),
                         [](const auto& info) { return TransportName(info.param); });

TEST_P(Gateway, UndecodableFormGivesTheExactErrorPageWholeOrInPieces) {
  struct FormCase {
    const char* name;
    std::string body;
    std::string answer;
  };
  const FormCase cases[] = {
      {"bad escape", "a=%zz&", kBadEscapeAnswer},
      {"line break in the message", "\"a=%\r\n\"",
       ExpectedErrorAnswer("EConvertError", "'$  ' is not a valid integer value",
                           "'$\r\n' is not a valid integer value", 174)},
      {"markup in the message", "a=\"%<&\"",
       ExpectedErrorAnswer("EConvertError", "'$<&' is not a valid integer value",
                           "'$&lt;&amp;' is not a valid integer value", 181)},
  };
  for (const FormCase& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
      for (const char* protocol : {"HTTP/1.0", ""}) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << ", piece " << piece << ", protocol '" << protocol << "'");
        ScratchSite site;
        ProgramRun run = AddToCart(site, c.body, piece, GetParam());
        SetVariable(run, "SERVER_PROTOCOL", protocol);
        ProgramResult result = RunProgram(run);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.output, c.answer);
      }
    }
  }
}

TEST_P(Gateway, LongBodyArrivingInSmallPiecesIsReadToItsLastByte) {
  // Only a body read to its end reaches the bad escape at the very end.
  std::string body = "zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku&";
  while (body.size() < 1500) body += "vypln=" + std::string(40, 'x') + "&";
  body += "z=%zz";
  for (size_t piece : {size_t{7}, size_t{100}, size_t{0}}) {
    SCOPED_TRACE(piece);
    ScratchSite site;
    ProgramResult result = RunProgram(AddToCart(site, body, piece, GetParam()));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, kBadEscapeAnswer);
  }
}

TEST_P(Gateway, BytesBeyondTheAnnouncedLengthAreNotRead) {
  const std::string order = "zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku";
  for (size_t piece : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE(piece);
    ScratchSite site;
    ProgramRun run = AddToCart(site, order + "&z=%zz", piece, GetParam());
    SetVariable(run, "CONTENT_LENGTH", "54");
    ProgramResult result = RunProgram(run);
    EXPECT_EQ(result.exit_code, 0);
    const std::string head =
        "Status: 200 OK\r\n"
        "Content-Type: application/set-payment-initiation\r\n"
        "Content-Type: text/html\r\n"
        "Content-Length: ";
    ASSERT_TRUE(result.output.starts_with(head)) << result.output;
    const size_t body_at = result.output.find("\r\n\r\n") + 4;
    EXPECT_EQ(std::stoul(result.output.substr(head.size())), result.output.size() - body_at);
    EXPECT_EQ(site.ReadFile("Hosts/shop.test"), "Gun Coolant Mk II\r\n2\r\n24000\r\n");
  }
}

// A run of the program outside the shared harness, for what it cannot do:
// limit the child's address space, measure its peak memory, or start it with
// standard input or output closed. The input must fit a pipe's buffer.
struct LimitedRun {
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input;
  std::string working_directory;
  rlim_t address_space = RLIM_INFINITY;
  bool close_input = false;
  bool close_output = false;
  bool reader_gone = false;  // standard output is a pipe nobody reads any more
};

struct LimitedResult {
  std::string output;
  std::string error;
  int exit_code = -1;
  long peak_kilobytes = 0;
};

std::string ReadWhole(int fd) {
  std::string bytes;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

LimitedResult RunLimited(const LimitedRun& run) {
  int input[2];
  if (::pipe(input) != 0) throw std::runtime_error("pipe failed");
  if (::write(input[1], run.input.data(), run.input.size()) !=
      static_cast<ssize_t>(run.input.size())) {
    throw std::runtime_error("input does not fit the pipe");
  }
  ::close(input[1]);
  const int output = ::memfd_create("program-output", 0);
  const int error = ::memfd_create("program-error", 0);
  std::vector<std::string> texts;
  for (const auto& [name, value] : run.environment) texts.push_back(name + "=" + value);
  std::vector<char*> environment;
  for (auto& text : texts) environment.push_back(text.data());
  environment.push_back(nullptr);
  std::string program = KUPEC_CGI_PROGRAM;
  char* argv[] = {program.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(output, 1);
    ::dup2(error, 2);
    ::close(input[0]);
    if (run.close_input) ::close(0);
    if (run.close_output) ::close(1);
    if (run.reader_gone) {
      int gone[2];
      if (::pipe(gone) != 0) _exit(124);
      ::close(gone[0]);
      ::dup2(gone[1], 1);
      ::close(gone[1]);
    }
    // The program gets the default signal dispositions, whatever this test
    // process ignores.
    ::signal(SIGPIPE, SIG_DFL);
    if (!run.working_directory.empty() && ::chdir(run.working_directory.c_str()) != 0) _exit(126);
    rlimit limit{run.address_space, run.address_space};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    ::execve(program.c_str(), argv, environment.data());
    _exit(127);
  }
  ::close(input[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  LimitedResult result;
  result.output = ReadWhole(output);
  result.error = ReadWhole(error);
  ::close(output);
  ::close(error);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_kilobytes = usage.ru_maxrss;
  return result;
}

LimitedRun AddToCartLimited(const ScratchSite& site, const std::string& length,
                            const std::string& body) {
  LimitedRun run;
  run.working_directory = site.Path();
  run.environment = {{"REQUEST_METHOD", "POST"},
                     {"SERVER_PROTOCOL", "HTTP/1.0"},
                     {"PATH_INFO", "/VhoditDoKosiku"},
                     {"HTTP_HOST", kHost},
                     {"CONTENT_LENGTH", length}};
  run.input = body;
  return run;
}

TEST(CgiGateway, HugeAnnouncedLengthWithAShortBodyNeedsNoHugeBuffer) {
  for (const char* length : {"2000000000", "2147483647", "100"}) {
    SCOPED_TRACE(length);
    ScratchSite site;
    LimitedRun run = AddToCartLimited(site, length, "a=%zz");
    // The default bound refuses such a length unread; an operator may raise it.
    run.environment.emplace_back("KUPEC_BODY_LIMIT", "2147483647");
    // 256 MB of address space: plenty for the program, far too little for a
    // buffer of the announced size (a sanitizer build needs its own maps).
    if (!kAddressSanitizer) run.address_space = rlim_t{256} << 20;
    LimitedResult result = RunLimited(run);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, kBadEscapeAnswer) << result.error;
    if (!kAddressSanitizer) {
      EXPECT_LT(result.peak_kilobytes, 64 * 1024);
    }
  }
}

TEST(CgiGateway, ReaderGoneAwayStillEndsWithExitCodeZero) {
  // A client that disconnects makes the server close its end of the pipe;
  // the failed writes must not end the program by a signal.
  for (const char* body : {"a=%zz&", "zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku"}) {
    SCOPED_TRACE(body);
    ScratchSite site;
    LimitedRun run = AddToCartLimited(site, std::to_string(std::string(body).size()), body);
    run.reader_gone = true;
    LimitedResult result = RunLimited(run);
    EXPECT_EQ(result.exit_code, 0) << result.error;
  }
}

TEST(CgiGateway, ClosedStandardStreamsEndQuietlyWithExitCodeZero) {
  struct ClosedCase {
    const char* name;
    bool close_input, close_output;
  };
  const ClosedCase cases[] = {
      {"input closed", true, false},
      {"output closed", false, true},
      {"both closed", true, true},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchSite site;
    LimitedRun run = AddToCartLimited(site, "6", "a=%zz&");
    run.close_input = c.close_input;
    run.close_output = c.close_output;
    LimitedResult result = RunLimited(run);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_FALSE(result.error.empty());
    // The request never started, so no cart was touched.
    bool exists = true;
    site.ReadFile("Hosts/shop.test", &exists);
    EXPECT_FALSE(exists);
  }
}

}  // namespace
}  // namespace kupec::testing
