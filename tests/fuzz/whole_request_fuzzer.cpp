// Fuzz target: one whole request through the program's own code, from the
// CGI environment and the body through routing and the six actions to the
// bytes on standard output, against a cart file in a scratch site.
//
// Input layout (text lines, so seeds stay readable):
//   line 1  REQUEST_METHOD
//   line 2  PATH_INFO
//   line 3  HTTP_HOST
//   line 4  CONTENT_LENGTH ("*" stands for the body's length)
//   rest    the body, then optionally "\n--cart--\n" and the cart file's bytes
//
// The FastCGI form starts with one more line, "FastCGI <piece> <flags>": the
// same request goes as records to the worker loop, which serves it on a
// listening socket as its standard input, PARAMS and STDIN in records of
// <piece> bytes (0: as large as a record holds) and <flags> in its
// BEGIN_REQUEST. Its STDOUT must be the bytes the CGI program writes for the
// request, and leave the same site behind.
//
// What must hold for any request:
// - the output is one complete response: a 200 header block or the 500
//   page, with a Content-Length that matches the bytes after it, a status
//   line without line breaks, and request text on the 500 page escaped;
// - nothing is written outside Hosts/, and nothing but the cart file
//   inside it (no side file is left behind);
// - a request that fails leaves the cart as it was (a removal excepted: its
//   rewrite stands when the view after it fails), the catalog page, the
//   cart view, the payment and the success page never change it, a
//   successful add appends exactly one entry of three CR LF lines, a
//   successful removal keeps a subsequence of the entries;
// - a cart that was well formed stays well formed, and a page that lists it
//   shows the true total of its prices.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/application.h"
#include "gateway/cgi_front_end.h"
#include "gateway/fastcgi_worker.h"
#include "platform/integer_text.h"
#include "shop/web_module.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/cart_text.h"
#include "tests/support/fastcgi_client.h"

namespace kupec {
namespace {

namespace fs = std::filesystem;
using fuzz::Printable;

constexpr std::string_view kCartMarker = "\n--cart--\n";
constexpr std::string_view kFastCGILine = "FastCGI";

struct RequestCase {
  std::string method, path_info, host, content_length, body;
  std::optional<std::string> cart;
  bool fastcgi = false;
  size_t piece = 0;
  uint8_t flags = 0;
};

std::string_view TakeLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// Environment values end at a zero byte, as the system passes them.
std::string EnvironmentText(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}

RequestCase ParseCase(std::string_view input) {
  RequestCase c;
  if (input.starts_with(kFastCGILine)) {
    c.fastcgi = true;
    std::istringstream numbers(std::string(TakeLine(input).substr(kFastCGILine.size())));
    unsigned flags = 0;
    numbers >> c.piece >> flags;
    c.piece = std::min<size_t>(c.piece, 65535);
    c.flags = static_cast<uint8_t>(flags);
  }
  c.method = EnvironmentText(TakeLine(input));
  c.path_info = EnvironmentText(TakeLine(input));
  c.host = EnvironmentText(TakeLine(input));
  c.content_length = EnvironmentText(TakeLine(input));
  const size_t marker = input.find(kCartMarker);
  c.body = std::string(input.substr(0, marker));
  if (marker != std::string_view::npos)
    c.cart = std::string(input.substr(marker + kCartMarker.size()));
  if (c.content_length == "*") c.content_length = IntToStr(static_cast<int64_t>(c.body.size()));
  return c;
}

// Which action the routing rules give the request.
enum class Action { kCatalog, kAdd, kView, kRemoval, kPayment, kSuccess };

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Action ActionOf(const RequestCase& c) {
  if (SameIgnoringCase(c.path_info, "/Uspech")) return Action::kSuccess;
  if (!SameIgnoringCase(c.method, "POST")) return Action::kCatalog;
  if (SameIgnoringCase(c.path_info, "/VhoditDoKosiku")) return Action::kAdd;
  if (SameIgnoringCase(c.path_info, "/InformaceOKosiku")) return Action::kView;
  if (SameIgnoringCase(c.path_info, "/VymazKosik")) return Action::kRemoval;
  if (SameIgnoringCase(c.path_info, "/PlatitSETem")) return Action::kPayment;
  return Action::kCatalog;
}

// The longest file name the carts' directory takes. The store sets no limit
// of its own on a Host's cart: a name the file system refuses (ENAMETOOLONG)
// is a request that fails, so the model asks the file system the site lives
// on, once at start.
size_t file_name_limit = 0;

bool CanNameCart(std::string_view host) {
  return !host.empty() && host != "." && host != ".." &&
         host.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         host.size() <= file_name_limit;
}

// Whole entries, every price line an integer, every line ended.
bool IsWellFormedCart(std::string_view bytes, int64_t* total = nullptr) {
  if (bytes.empty() || (bytes.back() != '\n' && bytes.back() != '\r')) return false;
  const std::vector<std::string> lines = testing::CartTextLines(bytes);
  if (lines.empty() || lines.size() % 3 != 0) return false;
  int64_t sum = 0;
  for (size_t i = 2; i < lines.size(); i += 3) {
    int32_t price = 0;
    if (!TryStrToInt(lines[i], price)) return false;
    sum += price;
  }
  if (total != nullptr) *total = sum;
  return true;
}

bool EndsLinesWithCrLfOnly(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) return false;
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
  }
  return true;
}

// The entries (three lines each) of a cart, for subsequence checks.
std::vector<std::vector<std::string>> EntriesOf(std::string_view bytes) {
  const std::vector<std::string> lines = testing::CartTextLines(bytes);
  std::vector<std::vector<std::string>> entries;
  for (size_t i = 0; i + 2 < lines.size(); i += 3) {
    entries.push_back({lines[i], lines[i + 1], lines[i + 2]});
  }
  return entries;
}

bool IsSubsequence(const std::vector<std::vector<std::string>>& part,
                   const std::vector<std::vector<std::string>>& whole) {
  size_t at = 0;
  for (const auto& entry : part) {
    while (at < whole.size() && whole[at] != entry) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

// Every file and directory under root, with the bytes of each file.
std::map<std::string, std::optional<std::string>> Snapshot(const fs::path& root) {
  std::map<std::string, std::optional<std::string>> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_symlink() || !entry.is_regular_file()) {
      tree[name] = std::nullopt;
      continue;
    }
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    tree[name] = bytes.str();
  }
  return tree;
}

struct Response {
  bool failed = false;  // the 500 page
  std::string status_line;
  std::string headers;  // the whole header block
  std::string body;
};

std::optional<std::string> HeaderValue(std::string_view headers, std::string_view name) {
  std::string key = "\r\n";
  key.append(name).append(": ");
  const size_t at = headers.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + key.size();
  return std::string(headers.substr(start, headers.find("\r\n", start) - start));
}

Response CheckResponseShape(const std::string& output) {
  const std::string what = Printable(output, 400);
  FUZZ_CHECK(!output.empty(), "no response at all");
  const size_t block_end = output.find("\r\n\r\n");
  FUZZ_CHECK(block_end != std::string::npos, what);
  Response response;
  response.headers = output.substr(0, block_end + 2);
  response.body = output.substr(block_end + 4);
  response.status_line = output.substr(0, output.find("\r\n"));
  response.failed = response.status_line.starts_with("Status: 500 ");
  FUZZ_CHECK(response.failed || response.status_line == "Status: 200 OK", what);
  const std::optional<std::string> length = HeaderValue(response.headers, "Content-Length");
  if (response.failed || !response.body.empty()) {
    FUZZ_CHECK(length && *length == IntToStr(static_cast<int64_t>(response.body.size())), what);
  }
  if (response.failed) {
    FUZZ_CHECK(response.headers.ends_with("\r\nContent-Type: text/html\r\nContent-Length: " +
                                          *length + "\r\nContent:\r\n"),
               what);
    constexpr std::string_view kMessage = "\r\nMessage: ";
    const size_t message = response.body.find(kMessage);
    FUZZ_CHECK(message != std::string::npos && response.body.ends_with("<br></html>\r\n"), what);
    const std::string_view text =
        std::string_view(response.body)
            .substr(message + kMessage.size())
            .substr(0, response.body.size() - message - kMessage.size() - 13);
    FUZZ_CHECK(text.find_first_of("<>\"") == std::string_view::npos, what);
  }
  return response;
}

// The total a cart page shows: the number before " K\xE8" in the total cell.
std::optional<int64_t> ShownTotal(std::string_view page) {
  constexpr std::string_view kCell =
      "<b>Cena celkem</b></font></td><td align=right><font color=#00ffff><b>";
  const size_t at = page.find(kCell);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + kCell.size();
  const size_t end = page.find(" K\xE8", start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string number(page.substr(start, end - start));
  return std::strtoll(number.c_str(), nullptr, 10);
}

fs::path scratch;
std::vector<std::string> saved_environment;
bool show_outcomes = false;  // KUPEC_FUZZ_SHOW set: one line per request on stderr

void RestoreEnvironment() {
  ::clearenv();
  for (const std::string& entry : saved_environment) {
    const size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

int MemoryFile(const char* name, std::string_view bytes) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0, "write to a memory file");
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string ReadAll(int fd) {
  std::string bytes;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// Runs the program's main block on the request, with standard input and
// output bound to memory files and the site as working directory.
std::string RunRequest(const RequestCase& c, const fs::path& site) {
  const int body = MemoryFile("body", c.body);
  const int output = MemoryFile("output", "");
  const int saved_in = ::dup(0);
  const int saved_out = ::dup(1);
  ::dup2(body, 0);
  ::dup2(output, 1);
  const fs::path previous = fs::current_path();
  fs::current_path(site);
  ::clearenv();
  ::setenv("REQUEST_METHOD", c.method.c_str(), 1);
  ::setenv("SERVER_PROTOCOL", "HTTP/1.0", 1);
  ::setenv("PATH_INFO", c.path_info.c_str(), 1);
  ::setenv("HTTP_HOST", c.host.c_str(), 1);
  ::setenv("CONTENT_LENGTH", c.content_length.c_str(), 1);
  ::setenv("URL", "/cgi-bin/KupecCGI.exe", 1);

  char program[] = "KupecCGI.exe";
  char* argv[] = {program, nullptr};
  TCGIFrontEnd front_end;
  RunGatewayProgram(front_end, TWebModule1::Class, 1, argv);

  fs::current_path(previous);
  RestoreEnvironment();
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
  std::string bytes = ReadAll(output);
  ::close(body);
  ::close(output);
  return bytes;
}

// Serves the request through the worker loop: a listening socket as
// standard input, a client thread that sends the records, reads the answer
// until the worker closes the connection and then sends the worker SIGTERM,
// which it handles between requests. The answer's STDOUT, after checking
// that the request ended as the protocol says.
std::string RunFastCGIRequest(const RequestCase& c, const fs::path& site) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "kupec-fuzz-" + std::to_string(::getpid());
  std::copy(name.begin(), name.end(), address.sun_path + 1);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  FUZZ_CHECK(listener >= 0 &&
                 ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                 ::listen(listener, 4) == 0,
             "listening socket");
  const int saved_in = ::dup(0);
  ::dup2(listener, 0);
  const fs::path previous = fs::current_path();
  fs::current_path(site);
  ::clearenv();

  testing::Variables params = {
      {"REQUEST_METHOD", c.method},         {"SERVER_PROTOCOL", "HTTP/1.0"},
      {"PATH_INFO", c.path_info},           {"HTTP_HOST", c.host},
      {"CONTENT_LENGTH", c.content_length}, {"URL", "/cgi-bin/KupecCGI.exe"}};
  const std::string records =
      testing::BeginRequest(1, testing::fcgi::kResponder, c.flags) +
      testing::StreamRecords(testing::fcgi::kParams, 1, testing::NameValuePairs(params), c.piece) +
      testing::StreamRecords(testing::fcgi::kStdin, 1, c.body, c.piece);
  std::string answer;
  const pthread_t worker = ::pthread_self();
  std::thread client([&] {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    testing::FastCGIConnection connection(name);
    connection.Send(records);
    ::shutdown(connection.Fd(), SHUT_WR);
    char buffer[65536];
    for (ssize_t n; (n = ::recv(connection.Fd(), buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<size_t>(n));
    }
    connection.Close();
    ::pthread_kill(worker, SIGTERM);
  });
  char program[] = "KupecCGI.exe";
  char* argv[] = {program, nullptr};
  const int exit_code = RunFastCGIWorker(TWebModule1::Class, 1, argv);
  client.join();

  fs::current_path(previous);
  RestoreEnvironment();
  ::dup2(saved_in, 0);
  ::close(saved_in);
  ::close(listener);
  FUZZ_CHECK(exit_code == 0, "the worker did not end with 0 on SIGTERM");
  const testing::FastCGIAnswer parsed = testing::ParseAnswer(answer, 1);
  FUZZ_CHECK(!parsed.malformed, Printable(answer, 300));
  FUZZ_CHECK(parsed.ended && parsed.app_status == 0 &&
                 parsed.protocol_status == testing::fcgi::kRequestComplete,
             "no END_REQUEST with status 0: " + Printable(answer, 300));
  return parsed.out;
}

void PrepareSite(const RequestCase& c, const fs::path& site) {
  fs::remove_all(site);
  fs::create_directories(site / "Hosts");
  if (c.cart && CanNameCart(c.host)) {
    std::ofstream(site / ("Hosts/" + c.host), std::ios::binary) << *c.cart;
  }
}

void CheckRequest(const RequestCase& c) {
  const fs::path site = scratch / "site";
  PrepareSite(c, site);
  const bool nameable = CanNameCart(c.host);
  const std::string cart_name = "Hosts/" + c.host;
  const auto before = Snapshot(site);

  const std::string output = c.fastcgi ? RunFastCGIRequest(c, site) : RunRequest(c, site);
  const Response response = CheckResponseShape(output);
  const auto after = Snapshot(site);
  const std::string what = Printable(c.method) + " " + Printable(c.path_info) + " host " +
                           Printable(c.host) + ": " + Printable(output, 300);
  if (c.fastcgi) {
    // The CGI program, on the site as it was, writes the same bytes and
    // leaves the same site.
    PrepareSite(c, site);
    FUZZ_CHECK(RunRequest(c, site) == output, "the CGI program answers otherwise; " + what);
    FUZZ_CHECK(Snapshot(site) == after, "the CGI program leaves another site; " + what);
  }
  if (show_outcomes) {
    std::fprintf(stderr, "  -> %s\n", Printable(response.status_line, 120).c_str());
  }

  // Only the cart file may have changed, appeared or gone.
  for (const auto& [name, bytes] : after) {
    if (name == "Hosts" || (nameable && name == cart_name)) continue;
    FUZZ_CHECK(before.contains(name) && before.at(name) == bytes, "changed: " + name + "; " + what);
  }
  for (const auto& [name, bytes] : before) {
    if (nameable && name == cart_name) continue;
    FUZZ_CHECK(after.contains(name), "gone: " + name + "; " + what);
  }
  if (!nameable) return;

  const auto find = [&](const auto& tree) -> std::optional<std::string> {
    const auto entry = tree.find(cart_name);
    return entry == tree.end() ? std::nullopt : entry->second;
  };
  const std::optional<std::string> old_cart = find(before);
  const std::optional<std::string> new_cart = find(after);
  const Action action = ActionOf(c);
  const bool old_well_formed = old_cart && IsWellFormedCart(*old_cart);

  if (action != Action::kAdd && action != Action::kRemoval) {
    FUZZ_CHECK(new_cart == old_cart, "a reading action changed the cart; " + what);
  }
  if (response.failed && action != Action::kRemoval) {
    FUZZ_CHECK(new_cart == old_cart, "a failed request changed the cart; " + what);
  }
  if (old_well_formed) {
    FUZZ_CHECK(!new_cart || IsWellFormedCart(*new_cart), "the cart is torn; " + what);
  }
  if (action == Action::kAdd && !response.failed) {
    const std::string old_bytes = old_cart.value_or("");
    FUZZ_CHECK(new_cart && new_cart->starts_with(old_bytes), what);
    const std::string_view added = std::string_view(*new_cart).substr(old_bytes.size());
    FUZZ_CHECK(added.ends_with("\r\n") && testing::CartTextLines(added).size() == 3 &&
                   std::count(added.begin(), added.end(), '\n') == 3,
               "the add did not append one entry; " + what);
  }
  if (action == Action::kRemoval && old_well_formed && new_cart) {
    FUZZ_CHECK(IsSubsequence(EntriesOf(*new_cart), EntriesOf(*old_cart)),
               "the removal kept what was not there; " + what);
    if (new_cart != old_cart) {
      // A rewrite ends every line with CR LF.
      FUZZ_CHECK(EndsLinesWithCrLfOnly(*new_cart), "a rewrite with other line ends; " + what);
    }
  }
  int64_t total = 0;
  const bool lists_cart =
      action == Action::kAdd || action == Action::kView || action == Action::kRemoval;
  if (lists_cart && !response.failed && new_cart && IsWellFormedCart(*new_cart, &total)) {
    FUZZ_CHECK(ShownTotal(response.body) == total, "wrong total; " + what);
  }
}

}  // namespace
}  // namespace kupec

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "kupec-fuzz-request-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  kupec::scratch = pattern;
  const long name_max = ::pathconf(pattern.c_str(), _PC_NAME_MAX);
  FUZZ_CHECK(name_max > 0, "pathconf(_PC_NAME_MAX)");
  kupec::file_name_limit = static_cast<size_t>(name_max);
  kupec::show_outcomes = std::getenv("KUPEC_FUZZ_SHOW") != nullptr;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    kupec::saved_environment.emplace_back(*entry);
  }
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(kupec::scratch, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kupec::CheckRequest(
      kupec::ParseCase(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
