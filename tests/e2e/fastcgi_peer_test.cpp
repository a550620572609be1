// What a FastCGI worker owes the servers in front of it, and what it must not
// give a slow or odd one: every connection bounded in time whatever records
// it trickles, a clean end to every request whatever order its records
// come in, and no connection waiting behind another that idles.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/shop_requests.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/sanitizer.h"

namespace kupec::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::BeginRequest;
using testing::FastCGIAnswer;
using testing::FastCGIConnection;
using testing::FastCGIWorkers;
using testing::NameValuePairs;
using testing::Record;
using testing::RequestRecords;
using testing::StreamRecords;
namespace fcgi = testing::fcgi;

constexpr auto kWait = 1000ms;
const testing::Variables kShortWait = {{"KUPEC_FASTCGI_REQUEST_WAIT", "1000"}};

std::string ParamsOf(uint16_t id, const ShopRequest& request) {
  return StreamRecords(fcgi::kParams, id, NameValuePairs(ProgramRunFor("", request).environment));
}

bool IsPage(const FastCGIAnswer& answer) {
  return answer.ended && answer.out.starts_with("Status: 200 OK\r\n");
}

// Reads and drops what has arrived; false once the worker closed.
bool DropArrived(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// A peer that sends a little every 300 ms, as the named records, for at
// most 5 s: how long until the worker closes its connection.
struct TricklingPeer {
  std::string name;
  std::string opening;  // sent once first
  std::function<std::string(int)> every;
};

std::vector<TricklingPeer> TricklingPeers() {
  const ShopRequest view = ViewRequest();
  return {
      {"GET_VALUES", "",
       [](int) {
         return Record(fcgi::kGetValues, 0, NameValuePairs({{"FCGI_MAX_CONNS", ""}}));
       }},
      {"a refused role that keeps the connection", "",
       [](int i) {
         return BeginRequest(static_cast<uint16_t>(i + 1), fcgi::kAuthorizer,
                             fcgi::kKeepConnection);
       }},
      {"records of another request", "", [](int) { return Record(fcgi::kStdin, 9, "x"); }},
      {"an unknown record type", "", [](int) { return Record(20, 0, "12345678"); }},
      {"a request begun and aborted", "",
       [](int i) {
         const auto id = static_cast<uint16_t>(i + 1);
         return BeginRequest(id, fcgi::kResponder, fcgi::kKeepConnection) +
                Record(fcgi::kAbortRequest, id, "");
       }},
      {"a request that never ends, other records between",
       BeginRequest(1) + Record(fcgi::kParams, 1, NameValuePairs({{"REQUEST_METHOD", "POST"}})),
       [](int) { return Record(fcgi::kGetValues, 0, "") + Record(fcgi::kStdin, 2, "x"); }},
      {"a body that trickles a byte at a time", BeginRequest(1) + ParamsOf(1, view),
       [view](int i) {
         return Record(fcgi::kStdin, 1, view.body.substr(static_cast<size_t>(i) % 3, 1));
       }},
  };
}

TEST(FastCGIPeers, NoTricklingPeerHoldsAWorkerLongerThanTheWait) {
  ScratchSite site;
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 1, kShortWait);
  const ProgramRun view = ProgramRunFor(site.Path(), ViewRequest());
  for (const TricklingPeer& peer : TricklingPeers()) {
    SCOPED_TRACE(peer.name);
    FastCGIConnection connection(worker.Address());
    const auto start = Clock::now();
    bool open = connection.Send(peer.opening);
    for (int i = 0; open && Clock::now() - start < 5s; ++i) {
      open = connection.Send(peer.every(i)) && DropArrived(connection.Fd());
      std::this_thread::sleep_for(300ms);
      open = open && DropArrived(connection.Fd());
    }
    const auto held = Clock::now() - start;
    EXPECT_FALSE(open);
    // The wait, a last 300 ms step, and a margin for a loaded machine.
    EXPECT_LT(held, kWait + 800ms);
    EXPECT_TRUE(IsPage(worker.Ask(view.environment, view.input)));
  }
}

// A cart whose page is far larger than a socket's buffers.
std::vector<Entry> ManyEntries(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back(MinesEntry(i % 9 + 1));
  return entries;
}

TEST(FastCGIPeers, AnAnswerNotTakenInTimeEndsItsConnection) {
  ScratchSite site;
  site.WriteFile("Hosts/" + std::string(kHost), CartBytes(ManyEntries(20000)));
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 1, kShortWait);
  const ProgramRun view = ProgramRunFor(site.Path(), ViewRequest());
  struct Reader {
    const char* name;
    std::chrono::milliseconds pause;  // between reads of 64 KiB; 0: never reads
  };
  for (const Reader& reader : {Reader{"never reads", 0ms}, Reader{"64 KiB every 400 ms", 400ms}}) {
    SCOPED_TRACE(reader.name);
    FastCGIConnection slow(worker.Address());
    const int buffer_size = 4096;
    ::setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
    const auto start = Clock::now();
    ASSERT_TRUE(slow.Send(RequestRecords(1, view.environment, view.input)));
    bool closed = false;
    while (!closed && Clock::now() - start < 6s) {
      std::this_thread::sleep_for(reader.pause.count() > 0 ? reader.pause : 100ms);
      // Whether the worker gave up shows at once, before what it sent is read.
      pollfd ready{slow.Fd(), POLLRDHUP, 0};
      closed = ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP)) != 0;
      char chunk[65536];
      if (reader.pause.count() > 0) (void)!::recv(slow.Fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    }
    EXPECT_TRUE(closed);
    // The answer's time runs from the request's arrival; a read step late.
    EXPECT_LT(Clock::now() - start, kWait + 1200ms);
    EXPECT_TRUE(IsPage(worker.Ask(view.environment, view.input)));
  }
}

// Sends bytes from a thread of their own, as a server writes a request while
// it already reads the answer; whether every byte went.
class Writer {
 public:
  Writer(int fd, std::string bytes)
      : thread_([this, fd, bytes = std::move(bytes)] {
          std::string_view rest = bytes;
          while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            rest.remove_prefix(static_cast<size_t>(n));
          }
          all_sent_ = true;
        }) {}
  bool AllSent() {
    if (thread_.joinable()) thread_.join();
    return all_sent_;
  }
  ~Writer() { AllSent(); }

 private:
  std::atomic<bool> all_sent_ = false;
  std::thread thread_;
};

TEST(FastCGIPeers, TheRestOfARequestIsReadBeforeTheConnectionCloses) {
  ScratchSite site;
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 1);
  struct Case {
    std::string name;
    ShopRequest request;
    bool refused;  // the body is longer than the shop takes
  };
  std::vector<Case> cases;
  for (size_t size : {16385u, 100000u, 900000u}) {
    cases.push_back({"a refused body of " + std::to_string(size) + " bytes",
                     PostRequest("/VhoditDoKosiku", std::string(size, 'a')), true});
  }
  ShopRequest catalog;
  catalog.method = "GET";
  catalog.body.clear();
  cases.push_back({"a GET whose empty STDIN comes after the answer", catalog, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = ProgramRunFor(site.Path(), c.request);
    FastCGIConnection connection(worker.Address());
    std::string head =
        BeginRequest(1) + StreamRecords(fcgi::kParams, 1, NameValuePairs(run.environment));
    const std::string body = StreamRecords(fcgi::kStdin, 1, run.input);
    FastCGIAnswer answer;
    if (c.refused) {
      Writer writer(connection.Fd(), head + body);
      answer = connection.Receive(1, 5000);
      EXPECT_TRUE(writer.AllSent());
    } else {
      // The server writes the end of STDIN only once it has the answer.
      ASSERT_TRUE(connection.Send(head));
      answer = connection.Receive(1, 5000);
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(connection.Send(body));
    }
    EXPECT_TRUE(answer.ended);
    EXPECT_TRUE(answer.out.starts_with(c.refused ? "Status: 500 " : "Status: 200 OK\r\n"))
        << answer.out.substr(0, 120);
    // An orderly end, not a reset.
    char byte;
    pollfd ready{connection.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 3000), 1);
    EXPECT_EQ(::recv(connection.Fd(), &byte, 1, 0), 0) << std::strerror(errno);
  }
}

TEST(FastCGIPeers, AConnectionWaitingIsServedWhileAKeptOneIdles) {
  ScratchSite site;
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 1);
  const ProgramRun view = ProgramRunFor(site.Path(), ViewRequest());
  FastCGIConnection kept(worker.Address());
  ASSERT_TRUE(kept.Send(RequestRecords(1, view.environment, view.input, fcgi::kKeepConnection)));
  ASSERT_TRUE(IsPage(kept.Receive(1, 5000)));
  // The kept connection idles for the default 10 s; another server's
  // connection must not wait for that.
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_TRUE(IsPage(worker.Ask(view.environment, view.input)));
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

// A server that sends a header line twice passes it as two params; Cookie
// lines are joined as a server joins them.
TEST(FastCGIPeers, RepeatedCookieParamsAreJoined) {
  ScratchSite site;
  const std::string id = "0123456789abcdef0123456789abcdef";
  site.WriteFile("Hosts/\\visitor." + id, CartBytes({MinesEntry(3)}));
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 1, {{"KUPEC_CARTS", "visitor"}});
  ProgramRun view = ProgramRunFor(site.Path(), ViewRequest());
  view.environment.emplace_back("HTTP_COOKIE", "theme=dark");
  view.environment.emplace_back("HTTP_COOKIE", "KupecVisitor=" + id);
  const FastCGIAnswer answer = worker.Ask(view.environment, view.input);
  ASSERT_TRUE(IsPage(answer));
  EXPECT_EQ(ListedEntries(answer.out), std::vector<Entry>{MinesEntry(3)});
}

TEST(FastCGIPeers, TinyParamsCostASmallMultipleOfTheirSize) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own memory hides the bound";
  ScratchSite site;
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 1);
  const ProgramRun view = ProgramRunFor(site.Path(), ViewRequest());
  ASSERT_TRUE(IsPage(worker.Ask(view.environment, view.input)));
  const long before = testing::ResidentKiB(worker.Pids().front());
  // 1 MiB of params of two bytes each: empty names with empty values.
  testing::Variables params = view.environment;
  params.insert(params.end(), (1 << 20) / 2 - 1024, {"", ""});
  const FastCGIAnswer answer = worker.Ask(params, view.input);
  EXPECT_TRUE(IsPage(answer));
  const long grown = testing::ResidentKiB(worker.Pids().front()) - before;
  // The params themselves, the read buffer and a copy while they arrive.
  EXPECT_LT(grown, 4 * 1024) << grown << " KiB";
}

}  // namespace
}  // namespace kupec::reliability
