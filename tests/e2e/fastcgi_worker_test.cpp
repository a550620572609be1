// The shop program as a FastCGI worker: started with a listening socket as
// its standard input it serves request after request in one process, with
// the bytes the CGI program writes for each.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/shop_requests.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/sanitizer.h"

namespace kupec::reliability {
namespace {

using namespace std::chrono_literals;
using testing::FastCGIAnswer;
using testing::FastCGIConnection;
using testing::FastCGIWorkers;
namespace fcgi = testing::fcgi;

const std::string kCart = "Hosts/" + std::string(kHost);

FastCGIAnswer AskWorker(FastCGIWorkers& workers, const ShopRequest& request) {
  const ProgramRun run = ProgramRunFor("", request);
  return workers.Ask(run.environment, run.input);
}

bool IsPage(const FastCGIAnswer& answer) {
  return answer.ended && answer.out.starts_with("Status: 200 OK\r\n");
}

// Catalog pages, adds, views, removals, payments, the success page and
// error pages, mixed so that each kind follows every other.
std::vector<ShopRequest> MixedSequence(size_t count) {
  const std::vector<std::string> products = {"Mines", "BSE Mk II", "Gun Coolant Mk IV",
                                             "Warp Shield", "Snipe Missile"};
  const std::vector<std::string> items = {"Afterburner Enhancer", "Mines", "Flux Beam",
                                          "Hellraiser Torpedo", "Zzz"};
  std::vector<ShopRequest> requests;
  for (size_t i = 0; requests.size() < count; ++i) {
    requests.push_back(PostRequest("", "posun=" + items[i % items.size()]));
    requests.push_back(AddRequest(products[i % products.size()], std::to_string(i % 7 + 1)));
    requests.push_back(ViewRequest());
    if (i % 3 == 2) requests.push_back(RemovalRequest({0, static_cast<int>(i % 4)}));
    if (i % 5 == 4) requests.push_back(PaymentRequest());
    if (i % 4 == 1) {
      ShopRequest success;
      success.method = "GET";
      success.path_info = "/Uspech";
      requests.push_back(success);
    }
    // Error pages: an undecodable quantity, a Host that names no cart.
    if (i % 6 == 3) requests.push_back(AddRequest("Mines", "1%zz"));
    if (i % 6 == 5) {
      ShopRequest bad_host = ViewRequest();
      bad_host.host = "../outside";
      requests.push_back(bad_host);
    }
  }
  requests.resize(count);
  return requests;
}

TEST(FastCGIWorker, OneWorkerServesALongMixedSequenceWithTheCGIBytes) {
  ScratchSite cgi_site;
  ScratchSite fastcgi_site;
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, fastcgi_site.Path());
  const pid_t pid = worker.Pids().front();
  const std::vector<ShopRequest> requests = MixedSequence(400);
  size_t error_pages = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const ProgramResult cgi = Send(cgi_site.Path(), requests[i]);
    const ProgramRun run = ProgramRunFor(fastcgi_site.Path(), requests[i]);
    const FastCGIAnswer fastcgi = worker.Ask(run.environment, run.input);
    ASSERT_TRUE(fastcgi.ended) << "request " << i;
    EXPECT_EQ(fastcgi.app_status, 0u);
    EXPECT_EQ(fastcgi.protocol_status, testing::fcgi::kRequestComplete);
    ASSERT_EQ(fastcgi.out, cgi.output)
        << "request " << i << ": " << requests[i].path_info << " " << requests[i].body;
    EXPECT_EQ(fastcgi_site.ReadFile("Hosts/shared.test"), cgi_site.ReadFile("Hosts/shared.test"))
        << "request " << i;
    if (cgi.output.starts_with("Status: 500 ")) ++error_pages;
  }
  EXPECT_GT(error_pages, 10u);
  // All of it in the one process, which ends with 0 when told to.
  EXPECT_EQ(worker.Pids(), std::vector<pid_t>{pid});
  EXPECT_EQ(worker.Stop(), std::vector<int>{0});
}

// An add of Mines 2 up to the tenth byte of its body; kRestOfAdd completes it.
const ProgramRun kAdd = ProgramRunFor("", AddRequest("Mines", "2"));
const std::string kHalfAdd =
    testing::BeginRequest(1) +
    testing::StreamRecords(fcgi::kParams, 1, testing::NameValuePairs(kAdd.environment)) +
    testing::Record(fcgi::kStdin, 1, kAdd.input.substr(0, 10));
const std::string kRestOfAdd = testing::StreamRecords(fcgi::kStdin, 1, kAdd.input.substr(10));

// SIGTERM while a request's body is still arriving: the request is served
// to its end, then the worker exits with 0.
TEST(FastCGIWorker, SigtermFinishesTheRequestInHandThenExitsWithZero) {
  ScratchSite site;
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path());
  const pid_t pid = worker.Pids().front();
  ASSERT_TRUE(IsPage(AskWorker(worker, ViewRequest())));  // the worker is up
  FastCGIConnection connection(worker.Address());
  connection.Send(kHalfAdd);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  std::this_thread::sleep_for(100ms);
  connection.Send(kRestOfAdd);
  const FastCGIAnswer answer = connection.Receive(1, 5000);
  EXPECT_TRUE(IsPage(answer)) << answer.out.substr(0, 200);
  EXPECT_EQ(CompleteEntries(site.ReadFile(kCart)), std::optional(std::vector{MinesEntry(2)}));
  EXPECT_EQ(worker.Reap(pid), 0);
}

// SIGTERM after the worker accepted a connection but before the server
// wrote the request on it (a server connects, then writes): the request is
// still served. A connection made after the SIGTERM is left in the
// listening socket's queue, where the next worker takes it.
TEST(FastCGIWorker, SigtermServesTheConnectionsAcceptedAndLeavesTheQueueToTheNext) {
  ScratchSite site;
  FastCGIWorkers workers(KUPEC_CGI_PROGRAM, site.Path());
  const pid_t first = workers.Pids().front();
  ASSERT_TRUE(IsPage(AskWorker(workers, ViewRequest())));  // the worker is up
  const ProgramRun view = ProgramRunFor("", ViewRequest());
  FastCGIConnection accepted(workers.Address());
  std::this_thread::sleep_for(100ms);  // the waiting worker accepts it
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  std::this_thread::sleep_for(100ms);
  FastCGIConnection queued(workers.Address());
  ASSERT_TRUE(queued.Send(testing::RequestRecords(1, view.environment, view.input)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(accepted.Send(testing::RequestRecords(1, view.environment, view.input)));
  const FastCGIAnswer served = accepted.Receive(1, 5000);
  EXPECT_TRUE(IsPage(served)) << served.out.substr(0, 200);
  EXPECT_EQ(workers.ReapWithin(first, 5000), 0);
  // Nothing took the queued one meanwhile; the next worker serves it.
  workers.Start();
  const FastCGIAnswer next = queued.Receive(1, 5000);
  EXPECT_TRUE(IsPage(next)) << next.out.substr(0, 200);
}

// A worker killed in the middle of a request: that request gets no answer,
// the cart is as it was, and the worker started in its place serves the next.
TEST(FastCGIWorker, KilledMidRequestItsReplacementServesTheNext) {
  ScratchSite site;
  site.WriteFile(kCart, CartBytes({MinesEntry(1)}));
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path());
  const pid_t pid = worker.Pids().front();
  FastCGIConnection connection(worker.Address());
  connection.Send(kHalfAdd);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(worker.Reap(pid), -1);
  const FastCGIAnswer cut = connection.Receive(1, 5000);
  EXPECT_TRUE(cut.closed);
  EXPECT_FALSE(cut.ended);
  EXPECT_EQ(site.ReadFile(kCart), CartBytes({MinesEntry(1)}));
  worker.Start();
  const FastCGIAnswer next = AskWorker(worker, AddRequest("Mines", "3"));
  EXPECT_TRUE(IsPage(next));
  EXPECT_EQ(CompleteEntries(site.ReadFile(kCart)),
            std::optional(std::vector{MinesEntry(1), MinesEntry(3)}));
}

// Four workers on one socket, 1 000 adds and removals on one cart sent at
// once: every add lands, and each removal takes exactly the oldest entry.
TEST(FastCGIWorker, FourWorkersThousandConcurrentAddsAndRemovalsLoseNothing) {
  constexpr int kPreloaded = 400, kRequests = 1000, kClients = 50;
  ScratchSite site;
  std::vector<Entry> preloaded;
  for (int i = 0; i < kPreloaded; ++i) preloaded.push_back(MinesEntry(100000 + i));
  site.WriteFile(kCart, CartBytes(preloaded));
  FastCGIWorkers workers(KUPEC_CGI_PROGRAM, site.Path(), 4);
  // Three adds to every removal; each add's quantity is its own.
  std::vector<ShopRequest> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.push_back(i % 4 == 3 ? RemovalRequest({0})
                                  : AddRequest("Mines", std::to_string(i + 1)));
  }
  std::vector<FastCGIAnswer> answers(requests.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> clients;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (size_t i; (i = next++) < requests.size();) answers[i] = AskWorker(workers, requests[i]);
    });
  }
  for (std::thread& client : clients) client.join();
  const auto took = std::chrono::steady_clock::now() - start;
  int removals = 0;
  std::set<Entry> added;
  for (size_t i = 0; i < requests.size(); ++i) {
    ASSERT_TRUE(IsPage(answers[i])) << i << ": " << answers[i].out.substr(0, 200);
    if (requests[i].path_info == "/VymazKosik") {
      ++removals;
    } else {
      added.insert(MinesEntry(static_cast<int>(i) + 1));
    }
  }
  const std::optional<std::vector<Entry>> cart = CompleteEntries(site.ReadFile(kCart));
  ASSERT_TRUE(cart.has_value());
  const std::vector<Entry> kept(preloaded.begin() + removals, preloaded.end());
  ASSERT_EQ(cart->size(), kept.size() + added.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), cart->begin()));
  EXPECT_EQ(std::set<Entry>(cart->begin() + static_cast<long>(kept.size()), cart->end()), added);
  EXPECT_EQ(workers.Stop(), std::vector<int>(4, 0));
  std::printf(
      "[ figures  ] FastCGI load: 4 workers, %d adds and removals from %d clients in "
      "%.0f ms, 0 entries lost\n",
      kRequests, kClients, std::chrono::duration<double, std::milli>(took).count());
}

// What a worker process holds that a request could leave changed.
struct ProcessState {
  size_t open_files = 0;
  std::string signals;  // the blocked, ignored and caught signal masks
  std::string working_directory;
  bool operator==(const ProcessState&) const = default;
};

ProcessState StateOf(pid_t pid) {
  // The worker closes a connection just after its last record went out.
  std::this_thread::sleep_for(100ms);
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  ProcessState state;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator(proc / "fd")) {
    ++state.open_files;
  }
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk") || line.starts_with("SigIgn") || line.starts_with("SigCgt")) {
      state.signals += line + "\n";
    }
  }
  state.working_directory = std::filesystem::read_symlink(proc / "cwd");
  return state;
}

// One worker, a long run of mixed requests, half of them on a connection
// the server keeps: its memory settles, and every request leaves the
// process as it found it (no file left open, no lock held, no signal
// disposition or directory changed). Fewer requests under the sanitizers,
// whose LeakSanitizer checks the worker's heap when it exits.
TEST(FastCGIWorker, SoakOfMixedRequestsHoldsMemoryAndLeavesTheProcessAsItWas) {
  ScratchSite site;
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, site.Path());
  const pid_t pid = worker.Pids().front();
  std::vector<ShopRequest> cycle = {PostRequest("", "posun=Flux Beam"),
                                    AddRequest("Mines", "3"),
                                    AddRequest("BSE Mk II", "1"),
                                    ViewRequest(),
                                    RemovalRequest({0, 1}),
                                    PaymentRequest(),
                                    AddRequest("Mines", "1%zz"),
                                    ViewRequest()};
  cycle.back().host = "../outside";
  cycle.push_back(cycle.front());
  cycle.back().method = "GET";
  std::vector<ProgramRun> runs;
  for (const ShopRequest& request : cycle) runs.push_back(ProgramRunFor("", request));
  std::vector<std::string> expected(runs.size());
  // Whole cycles only, so that the soak ends with the removal done and the
  // cart empty whatever the count.
  const int cycles = (testing::kAddressSanitizer ? 4000 : 100000) / static_cast<int>(runs.size());
  const int total = cycles * static_cast<int>(runs.size());
  const int warm_up = total / 20;

  // A worker serves one connection at a time: a kept connection is closed
  // before requests on connections of their own follow.
  std::unique_ptr<FastCGIConnection> kept;
  uint16_t id = 0;
  long warm_rss = 0;
  ProcessState warm_state;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) {
    const size_t k = static_cast<size_t>(i) % runs.size();
    FastCGIAnswer answer;
    if (i / 50 % 2 == 0) {
      if (!kept) kept = std::make_unique<FastCGIConnection>(worker.Address());
      id = static_cast<uint16_t>(id % 60000 + 1);
      kept->Send(
          testing::RequestRecords(id, runs[k].environment, runs[k].input, fcgi::kKeepConnection));
      answer = kept->Receive(id);
    } else {
      kept.reset();
      answer = worker.Ask(runs[k].environment, runs[k].input);
    }
    ASSERT_TRUE(answer.ended) << "request " << i;
    // The same request on the same cart gives the same bytes every time.
    if (expected[k].empty()) expected[k] = answer.out;
    ASSERT_EQ(answer.out, expected[k]) << "request " << i;
    if (i + 1 == warm_up) {
      warm_rss = testing::ResidentKiB(pid);
      warm_state = StateOf(pid);
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  kept.reset();
  const long end_rss = testing::ResidentKiB(pid);
  EXPECT_EQ(StateOf(pid), warm_state);
  // AddressSanitizer keeps freed blocks in quarantine, resident, by design;
  // there LeakSanitizer checks the worker's memory when it exits instead.
  if (!testing::kAddressSanitizer) {
    EXPECT_LE(end_rss - warm_rss, 1024)
        << "KiB after " << warm_up << " and " << total << " requests";
  }
  EXPECT_EQ(site.ReadFile(kCart), "");
  EXPECT_EQ(worker.Stop(), std::vector<int>{0});
  std::printf(
      "[ figures  ] FastCGI soak: %d requests through one worker in %.1f s, resident "
      "memory %ld KiB after %d, %ld KiB at the end\n",
      total, std::chrono::duration<double>(took).count(), warm_rss, warm_up, end_rss);
}

}  // namespace
}  // namespace kupec::reliability
