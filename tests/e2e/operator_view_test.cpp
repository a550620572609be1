// What an operator sees and sets: a line in the server's error log for every
// 500 page and every wrong setting, and the URL the payment names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tests/reliability/shop_requests.h"
#include "tests/support/fastcgi_client.h"

namespace kupec::reliability {
namespace {

using namespace std::chrono_literals;

// What one request writes to standard error, and what reaches the
// server's error log: under CGI the same stream, under FastCGI the
// request's STDERR records.
struct ErrorLines {
  std::string standard_error;
  std::string server_log;
};

// Under CGI the settings travel with the request, because each request has its own process. Under
// FastCGI they go to the worker when it is created, and the request is sent without them.
ErrorLines ErrorLinesOf(const ScratchSite& site, const ShopRequest& request, Transport transport,
                        const testing::Variables& settings = {}) {
  ShopRequest with_settings = request;
  if (transport == Transport::kCGI) {
    with_settings.variables.insert(with_settings.variables.end(), settings.begin(), settings.end());
    const std::string error = Send(site.Path(), with_settings).error;
    return {error, error};
  }
  // The count of 0 creates the group with no worker running, so that the log file can be named
  // before Start brings up the one worker that writes to it.
  testing::FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 0, settings);
  worker.LogErrorsTo(site.Path() + "/worker.log");
  worker.Start();
  const ProgramRun run = ProgramRunFor(site.Path(), request);
  const testing::FastCGIAnswer answer = worker.Ask(run.environment, run.input);
  // This function returns a value, so a fatal ASSERT_ would not compile here; a failed check is
  // recorded and the run goes on.
  EXPECT_TRUE(answer.ended);
  // The log is read only after the worker has exited, so it also holds anything written while
  // starting or stopping.
  EXPECT_EQ(worker.Stop(), std::vector<int>{0});
  return {site.ReadFile("worker.log"), answer.err};
}

// Only the TEST_P cases take the transport. The plain TESTs below share the suite's name but run
// once, through the CGI program.
class OperatorView : public ::testing::TestWithParam<Transport> {};

TEST_P(OperatorView, Every500PageWritesOneEscapedLine) {
  struct Case {
    const char* name;
    ShopRequest request;
    // Only the start of the line, up to the error's own text; the test leaves the rest open.
    std::string line;
  };
  ShopRequest odd_host = ViewRequest();
  // The host is five bytes: a, 0x01, a quote, b and a backslash. The log must show the quote as
  // \x22 and the backslash as \x5c, so a quote inside the host cannot be taken for the one that
  // closes it.
  odd_host.host = "a\x01\"b\\";
  ShopRequest long_host = ViewRequest();
  // This makes 303 bytes. The log keeps the first 200, which are "../" and 197 times h, and puts
  // "..." for the rest.
  long_host.host = "../" + std::string(300, 'h');
  const Case cases[] = {
      {"an undecodable quantity", AddRequest("Mines", "1%zz"),
       "KupecCGI.exe: 500 for POST \"/VhoditDoKosiku\" on host \"shared.test\": EConvertError: "},
      {"a Host with control bytes and quotes", odd_host,
       "KupecCGI.exe: 500 for POST \"/InformaceOKosiku\" on host \"a\\x01\\x22b\\x5c\": "},
      {"a long Host", long_host,
       "KupecCGI.exe: 500 for POST \"/InformaceOKosiku\" on host \"../" + std::string(197, 'h') +
           "...\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchSite site;
    const ErrorLines lines = ErrorLinesOf(site, c.request, GetParam());
    const std::string& log = lines.standard_error;
    EXPECT_TRUE(log.starts_with(c.line)) << log;
    // The site is new for each case, so the single newline belongs to this request alone.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(lines.server_log, log);
  }
}

TEST_P(OperatorView, APageServedWritesNothing) {
  ScratchSite site;
  const ErrorLines lines = ErrorLinesOf(site, PostRequest("", "posun=Mines"), GetParam());
  EXPECT_EQ(lines.standard_error, "");
  EXPECT_EQ(lines.server_log, "");
}

// Runs each TEST_P above once per transport. The last argument names the instances, and gtest
// needs those names to be unique.
INSTANTIATE_TEST_SUITE_P(Transports, OperatorView,
                         ::testing::Values(Transport::kCGI, Transport::kFastCGI),
                         [](const auto& info) { return testing::TransportName(info.param); });

TEST(OperatorView, ACGIProcessReportsABadSettingOnEveryRequest) {
  ScratchSite site;
  ShopRequest catalog = PostRequest("", "posun=Mines");
  catalog.variables = {{"KUPEC_CARTS", "bogus"}, {"KUPEC_PUBLIC_URL", "ftp://x"}};
  // The second round shows that the report is repeated and not given once per site.
  for (int i = 0; i < 2; ++i) {
    const ProgramResult result = Send(site.Path(), catalog);
    // The catalog needs neither setting and is served.
    EXPECT_TRUE(result.output.starts_with("Status: 200 OK\r\n"));
    EXPECT_NE(result.error.find("KupecCGI.exe: The setting KUPEC_CARTS='bogus' is neither host "
                                "nor visitor\n"),
              std::string::npos)
        << result.error;
    EXPECT_NE(result.error.find("KupecCGI.exe: The setting KUPEC_PUBLIC_URL='ftp://x' is no "),
              std::string::npos)
        << result.error;
  }
}

TEST(OperatorView, ThePublicURLSettingNamesThePaymentsURLs) {
  ScratchSite site;
  // All the good settings below are tried on this one cart and each expects "Mines;2;", so a
  // payment must leave the entries in place.
  site.WriteFile("Hosts/" + std::string(kHost), CartBytes({MinesEntry(2)}));
  struct Case {
    const char* setting;
    // What the URLs must begin with: the setting without a closing slash, since the path appended
    // to it brings its own.
    const char* base;
  };
  for (const Case& c : {Case{"https://shop.example:8443", "https://shop.example:8443"},
                        Case{"http://shop.example/", "http://shop.example"},
                        Case{"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
                        Case{"http://192.0.2.7:8080", "http://192.0.2.7:8080"},
                        Case{"https://2shop-1.example", "https://2shop-1.example"}}) {
    SCOPED_TRACE(c.setting);
    ShopRequest payment = PaymentRequest();
    payment.variables = {{"KUPEC_PUBLIC_URL", c.setting}};
    const ProgramResult result = Send(site.Path(), payment);
    // One unbroken piece from the first URL header over the blank line into the body, so the
    // search also fixes the order of the headers and that nothing stands between them.
    const std::string expected = std::string("SET-SET-URL: ") + c.base +
                                 "/cgi-bin/KupecCGI.exe/PlatitSETem\r\nSET-Success-URL: " + c.base +
                                 "/cgi-bin/KupecCGI.exe/Uspech\r\n\r\nMines;2;";
    EXPECT_NE(result.output.find(expected), std::string::npos) << result.output;
    EXPECT_EQ(result.error, "");
  }
  for (const char* bad : {"shop.example", "https://", "https://user@shop.example",
                          "https://shop.example:0", "https://shop.example:8443/shop",
                          "https://shop.example?x", "https://shop example", "https://-x",
                          // Malformed hosts: no label may be empty or end in
                          // a hyphen, a numeric name must be an IPv4
                          // address, a bracketed one an IPv6 address.
                          "https://1.2.3.4.5", "https://256.1.1.1", "https://1.2.3", "https://a..b",
                          "https://.shop.example", "https://shop.example.", "https://shop-.example",
                          "https://[..]", "https://[::1::2]", "https://[2001:db8::1"}) {
    SCOPED_TRACE(bad);
    ShopRequest payment = PaymentRequest();
    payment.variables = {{"KUPEC_PUBLIC_URL", bad}};
    // The catalog is served despite a bad URL setting, but a payment needs the URL and is refused
    // with a 500 page.
    const Answer answer = ParseAnswer(Send(site.Path(), payment));
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(answer.message.starts_with("The setting KUPEC_PUBLIC_URL='")) << answer.message;
  }
}

// A machine whose name is in no hosts file, with a name server that swallows
// every query: the resolver alone would wait 10 s. Run in namespaces of its
// own (as root), where this process names the host, the files and the
// network.
TEST(OperatorView, APaymentWaitsForTheResolverAboutASecondAtMost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  ScratchSite site;
  site.WriteFile("Hosts/" + std::string(kHost), CartBytes({MinesEntry(2)}));
  site.WriteFile("hosts", "127.0.0.1 localhost\n");
  site.WriteFile("resolv.conf", "nameserver 127.0.0.1\n");
  // The child sends its results through this pipe, because a gtest failure recorded in a forked
  // process never reaches the parent.
  int result_pipe[2];
  ASSERT_EQ(::pipe(result_pipe), 0);
  // The namespaces are made in a child so that the test process keeps its own mounts, network and
  // host name.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(result_pipe[0]);
    // Does not return, so each step below can rely on the ones before it. The parent turns the
    // text into a skipped test. _exit keeps the child from running the exit handlers and flushing
    // the buffers it inherited from gtest.
    auto fail = [&](const char* what) {
      const std::string text = std::string("SKIP ") + what;
      (void)!::write(result_pipe[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0) fail("unshare");
    // Must come before the bind mounts: where the root mount is shared, they would otherwise
    // spread to the machine's own /etc.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private");
    if (::mount((site.Path() + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((site.Path() + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                nullptr) != 0) {
      fail("bind mounts");
    }
    const char name[] = "kupec-nowhere";
    if (::sethostname(name, sizeof name - 1) != 0) fail("host name");
    // The loopback up, and a name server that takes queries and never answers.
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    loopback.ifr_flags = IFF_UP | IFF_RUNNING;
    if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) fail("loopback");
    // Bound but never read, and left open until the child exits. With nothing on the port the
    // kernel would report it unreachable and the resolver could give up early.
    const int swallower = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(swallower, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fail("port 53");
    std::string text;
    // The order matters: the parent takes the first section as the run without the setting.
    for (const bool named : {false, true}) {
      ShopRequest payment = PaymentRequest();
      if (named) payment.variables = {{"KUPEC_PUBLIC_URL", "https://shop.example"}};
      const auto start = std::chrono::steady_clock::now();
      const ProgramResult result = Send(site.Path(), payment);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      // A section is the milliseconds, the output and the errors, closed by a form feed. The
      // number comes first so that std::stol can read it straight from the section's start.
      text += std::to_string(took.count()) + "\n" + result.output + "\n" + result.error + "\f";
    }
    (void)!::write(result_pipe[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(result_pipe[1]);
  std::string text;
  char buffer[4096];
  // Reads until the child's end of the pipe closes, which needs this process's own write end
  // closed first. Waiting for the child before reading could hang both once the pipe is full.
  for (ssize_t n; (n = ::read(result_pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(result_pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A real result begins with a digit, so this prefix cannot be mistaken for one.
  if (text.starts_with("SKIP ")) GTEST_SKIP() << "cannot make the namespaces: " << text;
  const size_t split = text.find('\f');
  ASSERT_NE(split, std::string::npos) << text;
  const std::string unnamed = text.substr(0, split);
  const std::string named = text.substr(split + 1);
  // Without the setting: the document's page at once, with no address, and
  // a line in the log.
  EXPECT_LT(std::stol(unnamed), 2000) << unnamed;
  // The three slashes are the empty host: the scheme's two, then the path's own.
  EXPECT_NE(unnamed.find("SET-SET-URL: http:///cgi-bin/KupecCGI.exe/PlatitSETem\r\n"),
            std::string::npos)
      << unnamed;
  EXPECT_NE(unnamed.find("KupecCGI.exe: this machine's address was not found within a second"),
            std::string::npos)
      << unnamed;
  // With it: no look-up at all.
  EXPECT_LT(std::stol(named), 500) << named;
  // The 500 ms allowed above is below the one-second wait for the resolver, so a run that still
  // waited for it would fail.
  EXPECT_NE(named.find("SET-SET-URL: https://shop.example/cgi-bin/KupecCGI.exe/PlatitSETem\r\n"),
            std::string::npos)
      << named;
}

}  // namespace
}  // namespace kupec::reliability
