// A worker holding connections whose peers stall, trickle, do not read or
// say nothing, up to its limit of connections and beyond: another client's
// request is answered at once all the same, and the held connections cost
// little memory. The worker runs with its default request wait, the time a
// blocking worker would make everyone else wait.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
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

// The connections a worker holds before a new one closes the longest silent.
constexpr int kMostConnections = 64;
// A host whose cart page is far larger than a socket's buffers.
constexpr std::string_view kLargePageHost = "large.test";

bool IsPage(const FastCGIAnswer& answer) {
  return answer.ended && answer.out.starts_with("Status: 200 OK\r\n");
}

// Sends what the socket takes now; a peer that cannot send more drops it.
void SendWhatFits(const FastCGIConnection& connection, std::string_view bytes) {
  (void)!::send(connection.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string ParamsOf(uint16_t id, const ShopRequest& request) {
  return StreamRecords(fcgi::kParams, id, NameValuePairs(ProgramRunFor("", request).environment));
}

// A peer of one kind: what it sends when it connects, and what every 200 ms
// after that.
struct PeerKind {
  std::string name;
  std::function<void(FastCGIConnection&)> open;
  std::function<void(FastCGIConnection&, int tick)> tick;
};

std::vector<PeerKind> PeerKinds(bool large_pages) {
  // A body of 60 bytes, a byte every tick.
  ShopRequest trickled = ViewRequest();
  trickled.body = "posun=" + std::string(54, 'x');
  ShopRequest unread = ViewRequest();
  if (large_pages) unread.host = std::string(kLargePageHost);
  const std::string get_values = Record(
      fcgi::kGetValues, 0,
      NameValuePairs({{"FCGI_MAX_CONNS", ""}, {"FCGI_MAX_REQS", ""}, {"FCGI_MPXS_CONNS", ""}}));
  std::string many_get_values;
  while (many_get_values.size() < 256 * 1024) many_get_values += get_values;
  return {
      {"silent", [](FastCGIConnection&) {}, nullptr},
      {"stalled halfway through its body",
       [](FastCGIConnection& c) {
         c.Send(BeginRequest(1) + ParamsOf(1, ViewRequest()) + Record(fcgi::kStdin, 1, "pos"));
       },
       nullptr},
      {"stalled halfway through its params",
       [](FastCGIConnection& c) {
         const std::string params = ParamsOf(1, ViewRequest());
         c.Send(BeginRequest(1) + params.substr(0, params.size() / 2));
       },
       nullptr},
      {"sending its body a byte at a time",
       [trickled](FastCGIConnection& c) { c.Send(BeginRequest(1) + ParamsOf(1, trickled)); },
       [trickled](FastCGIConnection& c, int tick) {
         const auto at = static_cast<size_t>(tick) % trickled.body.size();
         SendWhatFits(c, Record(fcgi::kStdin, 1, trickled.body.substr(at, 1)));
       }},
      {"never reading its answer",
       [unread](FastCGIConnection& c) {
         const int buffer_size = 4096;
         ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
         const ProgramRun run = ProgramRunFor("", unread);
         c.Send(RequestRecords(1, run.environment, run.input, fcgi::kKeepConnection));
       },
       nullptr},
      {"asking for management answers it never reads",
       [many_get_values](FastCGIConnection& c) { SendWhatFits(c, many_get_values); },
       [get_values](FastCGIConnection& c, int) { SendWhatFits(c, get_values); }},
      {"kept after a request, then idle",
       [](FastCGIConnection& c) {
         const ProgramRun run = ProgramRunFor("", ViewRequest());
         c.Send(RequestRecords(1, run.environment, run.input, fcgi::kKeepConnection));
         c.Receive(1, 5000);
       },
       nullptr},
  };
}

// Connections of the given kinds, in turn, kept busy by a thread of their
// own until the object goes.
class HeldPeers {
 public:
  HeldPeers(const std::string& address, const std::vector<PeerKind>& kinds, int count) {
    for (int i = 0; i < count; ++i) {
      const PeerKind& kind = kinds[static_cast<size_t>(i) % kinds.size()];
      peers_.push_back({std::make_unique<FastCGIConnection>(address), &kind});
      kind.open(*peers_.back().connection);
    }
    ticker_ = std::thread([this] {
      for (int tick = 0; !stop_; ++tick) {
        for (Peer& peer : peers_) {
          if (peer.kind->tick) peer.kind->tick(*peer.connection, tick);
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~HeldPeers() {
    stop_ = true;
    ticker_.join();
  }

 private:
  struct Peer {
    std::unique_ptr<FastCGIConnection> connection;
    const PeerKind* kind;
  };
  std::vector<Peer> peers_;
  std::atomic<bool> stop_ = false;
  std::thread ticker_;
};

std::vector<Entry> ManyEntries(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back(MinesEntry(i % 9 + 1));
  return entries;
}

TEST(FastCGIHeldPeers, NoPeerDelaysAnotherConnectionsRequest) {
  ScratchSite site;
  site.WriteFile("Hosts/" + std::string(kLargePageHost), CartBytes(ManyEntries(3000)));
  const ProgramRun view = ProgramRunFor(site.Path(), ViewRequest());
  const std::vector<PeerKind> kinds = PeerKinds(true);
  struct Case {
    std::string name;
    std::vector<PeerKind> kinds;
    int count;
  };
  std::vector<Case> cases;
  for (const PeerKind& kind : kinds) {
    cases.push_back({"one peer " + kind.name, {kind}, 1});
    cases.push_back(
        {"as many peers " + kind.name + " as the worker holds", {kind}, kMostConnections});
  }
  cases.push_back({"every kind of peer, as many as the worker holds", kinds, kMostConnections});
  // A worker held by one peer kept every other waiting for the whole
  // request wait (10 s). Under the address sanitizer the worker itself runs
  // a few times slower, and the bound with it.
  const auto bound = testing::kAddressSanitizer ? 3s : 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 1);
    ASSERT_TRUE(IsPage(worker.Ask(view.environment, view.input)));
    HeldPeers peers(worker.Address(), c.kinds, c.count);
    std::this_thread::sleep_for(300ms);
    for (int ask = 0; ask < 3; ++ask) {
      const auto start = Clock::now();
      const FastCGIAnswer answer = worker.Ask(view.environment, view.input);
      const auto took = Clock::now() - start;
      EXPECT_TRUE(IsPage(answer)) << "ask " << ask;
      EXPECT_LT(took, bound) << "ask " << ask << ": " << std::chrono::duration<double>(took).count()
                             << " s";
      std::this_thread::sleep_for(400ms);
    }
  }
}

// The name-value pairs of a GET_VALUES_RESULT (short names and values).
std::map<std::string, std::string> ValuesOf(const FastCGIAnswer& answer) {
  std::map<std::string, std::string> values;
  for (const auto& record : answer.records) {
    if (record.type != fcgi::kGetValuesResult) continue;
    const std::string& c = record.content;
    for (size_t at = 0; at + 2 <= c.size();) {
      const size_t name = static_cast<uint8_t>(c[at]), value = static_cast<uint8_t>(c[at + 1]);
      values[c.substr(at + 2, name)] = c.substr(at + 2 + name, value);
      at += 2 + name + value;
    }
  }
  return values;
}

// What FCGI_GET_VALUES tells a server is what a worker takes: that many
// connections at once, each with its request sent whole before any answer
// is read, every one answered with the page.
TEST(FastCGIHeldPeers, GetValuesTellsWhatTheWorkerTakes) {
  ScratchSite site;
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 1);
  FastCGIConnection asking(worker.Address());
  ASSERT_TRUE(asking.Send(Record(
      fcgi::kGetValues, 0,
      NameValuePairs({{"FCGI_MAX_CONNS", ""}, {"FCGI_MAX_REQS", ""}, {"FCGI_MPXS_CONNS", ""}}))));
  const std::map<std::string, std::string> told = ValuesOf(asking.Receive(0, 2000));
  const std::map<std::string, std::string> expected = {
      {"FCGI_MAX_CONNS", std::to_string(kMostConnections)},
      {"FCGI_MAX_REQS", std::to_string(kMostConnections)},
      {"FCGI_MPXS_CONNS", "0"}};
  ASSERT_EQ(told, expected);
  asking.Close();
  const ProgramRun view = ProgramRunFor(site.Path(), ViewRequest());
  std::vector<std::unique_ptr<FastCGIConnection>> connections;
  for (int i = 0; i < std::stoi(told.at("FCGI_MAX_REQS")); ++i) {
    connections.push_back(std::make_unique<FastCGIConnection>(worker.Address()));
    ASSERT_TRUE(connections.back()->Send(RequestRecords(1, view.environment, view.input)));
  }
  for (size_t i = 0; i < connections.size(); ++i) {
    EXPECT_TRUE(IsPage(connections[i]->Receive(1, 5000))) << "connection " << i;
  }
}

TEST(FastCGIHeldPeers, HeldConnectionsCostLittleMemory) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own memory hides the bound";
  ScratchSite site;
  const ProgramRun view = ProgramRunFor(site.Path(), ViewRequest());
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path(), 1);
  const pid_t pid = worker.Pids().front();
  ASSERT_TRUE(IsPage(worker.Ask(view.environment, view.input)));
  const long before = testing::ResidentKiB(pid);
  long held = 0;
  {
    HeldPeers peers(worker.Address(), PeerKinds(false), kMostConnections);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(IsPage(worker.Ask(view.environment, view.input)));
    held = testing::ResidentKiB(pid) - before;
  }
  EXPECT_LE(held, 5 * 1024) << "KiB for " << kMostConnections << " connections";
  std::printf("[ figures  ] %d held connections of every kind: %ld KiB resident (%ld KiB each)\n",
              kMostConnections, held, held / kMostConnections);
}

}  // namespace
}  // namespace kupec::reliability
