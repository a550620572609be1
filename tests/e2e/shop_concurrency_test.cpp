// Many requests on one cart at once, as happens when visitors share a host
// name: no add may fail or be lost, not even next to a removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include "tests/support/program_run.h"

namespace kupec::testing {
namespace {

ProgramResult Post(const ScratchSite& site, const std::string& path, const std::string& body) {
  ProgramRun run;
  run.program = KUPEC_CGI_PROGRAM;
  run.working_directory = site.Path();
  run.environment = {{"REQUEST_METHOD", "POST"},
                     {"SERVER_PROTOCOL", "HTTP/1.0"},
                     {"PATH_INFO", path},
                     {"HTTP_HOST", "shared.test"},
                     {"CONTENT_LENGTH", std::to_string(body.size())},
                     // The preloaded carts lie far past the default bound, so
                     // that each add holds the cart's lock long.
                     {"KUPEC_CART_LIMIT", "1000000"}};
  run.input = body;
  return RunProgram(run);
}

// Runs every request at the same moment, each from its own thread.
std::vector<ProgramResult> AllAtOnce(
    const ScratchSite& site, const std::vector<std::pair<std::string, std::string>>& requests) {
  std::vector<ProgramResult> results(requests.size());
  std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = Post(site, requests[i].first, requests[i].second);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return results;
}

std::string AddBody(int quantity) {
  return "zbozi=Mines&pocet=" + std::to_string(quantity) + "&kosik=Vhodit+do+kosiku";
}
std::string Entry(int quantity) {
  return "Mines\r\n" + std::to_string(quantity) + "\r\n" + std::to_string(150 * quantity) + "\r\n";
}

// The cart's entries, three lines each.
std::vector<std::string> Entries(const std::string& cart) {
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < cart.size()) {
    size_t end = at;
    for (int line = 0; line < 3; ++line) end = cart.find("\r\n", end) + 2;
    entries.push_back(cart.substr(at, end - at));
    at = end;
  }
  return entries;
}

// Entries already in the cart, so that each add holds the cart's lock long
// enough (reading it back, listing it) for the twenty to overlap.
std::string Preloaded(int count) {
  std::string cart;
  for (int entry = 0; entry < count; ++entry) cart += "Decoys\r\n1\r\n400\r\n";
  return cart;
}
constexpr int kPreloadedEntries = 20000;

TEST(ShopConcurrency, TwentySimultaneousAddsAllLand) {
  ScratchSite site;
  const std::string preloaded = Preloaded(kPreloadedEntries);
  site.WriteFile("Hosts/shared.test", preloaded);
  std::vector<std::pair<std::string, std::string>> requests;
  for (int quantity = 1; quantity <= 20; ++quantity) {
    requests.emplace_back("/VhoditDoKosiku", AddBody(quantity));
  }
  const std::vector<ProgramResult> results = AllAtOnce(site, requests);
  for (const ProgramResult& result : results) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.output.starts_with("Status: 200 OK\r\n")) << result.output;
  }
  const std::string cart = site.ReadFile("Hosts/shared.test");
  ASSERT_TRUE(cart.starts_with(preloaded));
  std::vector<std::string> entries = Entries(cart.substr(preloaded.size()));
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> expected;
  for (int quantity = 1; quantity <= 20; ++quantity) expected.push_back(Entry(quantity));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
}

TEST(ShopConcurrency, RemovalRacingAddsLosesNoneOfThem) {
  ScratchSite site;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    site.WriteFile("Hosts/shared.test", Entry(101) + Entry(102) + Entry(103) + Preloaded(5000));
    std::vector<std::pair<std::string, std::string>> requests;
    for (int quantity = 1; quantity <= 8; ++quantity) {
      requests.emplace_back("/VhoditDoKosiku", AddBody(quantity));
      if (quantity == 4) requests.emplace_back("/VymazKosik", "0000=yes&vyhod=x");
    }
    const std::vector<ProgramResult> results = AllAtOnce(site, requests);
    for (const ProgramResult& result : results) {
      EXPECT_TRUE(result.output.starts_with("Status: 200 OK\r\n")) << result.output;
    }
    // Entry 0 goes; adds land after the rest, whichever came first.
    const std::string kept = Entry(102) + Entry(103) + Preloaded(5000);
    const std::string cart = site.ReadFile("Hosts/shared.test");
    ASSERT_TRUE(cart.starts_with(kept));
    std::vector<std::string> added = Entries(cart.substr(kept.size()));
    std::sort(added.begin(), added.end());
    std::vector<std::string> expected;
    for (int quantity = 1; quantity <= 8; ++quantity) expected.push_back(Entry(quantity));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(added, expected);
  }
}

}  // namespace
}  // namespace kupec::testing
