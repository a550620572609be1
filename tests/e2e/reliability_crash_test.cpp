// A request killed with SIGKILL at every point of an append and of a
// rewrite: the cart is always the old one or the new one, complete, the
// next request on it is served without waiting (no lock outlives its
// process), and the next request of the same kind leaves nothing but the
// cart in Hosts/ (no side file outlives it).
//
// The program is traced, and killed on entering its n-th system call after
// it first opened its cart, for every n up to its end. A kill between two
// calls leaves the files as a kill at the next call does, so these are all
// the crash points there are.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "store/cart_file_lock.h"
#include "tests/reliability/controlled_run.h"
#include "tests/reliability/shop_requests.h"

namespace kupec::reliability {
namespace {

namespace fs = std::filesystem;

struct CrashCase {
  const char* name;
  std::vector<Entry> before;  // empty: no cart file
  ShopRequest request;
  std::vector<Entry> after;  // empty: no cart file
};

std::vector<CrashCase> CrashCases() {
  const std::vector<Entry> three = {MinesEntry(1), MinesEntry(2), MinesEntry(3)};
  return {
      {"append to a cart",
       three,
       AddRequest("Mines", "4"),
       {MinesEntry(1), MinesEntry(2), MinesEntry(3), MinesEntry(4)}},
      {"append that creates the cart", {}, AddRequest("Mines", "4"), {MinesEntry(4)}},
      {"rewrite", three, RemovalRequest({1}), {MinesEntry(1), MinesEntry(3)}},
      {"deletion", three, RemovalRequest({0, 1, 2}), {}},
  };
}

std::optional<std::string> ReadCart(const ScratchSite& site) {
  bool exists = false;
  std::string bytes = site.ReadFile("Hosts/" + std::string(kHost), &exists);
  if (!exists) return std::nullopt;
  return bytes;
}

void PutCart(const ScratchSite& site, const std::vector<Entry>& entries) {
  const fs::path cart = fs::path(site.HostsPath()) / kHost;
  fs::remove(cart);
  if (!entries.empty()) site.WriteFile("Hosts/" + std::string(kHost), CartBytes(entries));
}

// What a crash may leave: the old cart or the new one, whole.
std::string CartState(const std::optional<std::string>& cart, const CrashCase& c) {
  const std::optional<std::string> old_cart =
      c.before.empty() ? std::nullopt : std::optional(CartBytes(c.before));
  const std::optional<std::string> new_cart =
      c.after.empty() ? std::nullopt : std::optional(CartBytes(c.after));
  if (cart == old_cart) return "old";
  if (cart == new_cart) return "new";
  return cart ? "torn: '" + *cart + "'" : "torn: no file";
}

TEST(ReliabilityCrash, KilledAtEveryCallTheCartIsOldOrNewAndServedAtOnce) {
  int total_points = 0;
  for (const CrashCase& c : CrashCases()) {
    SCOPED_TRACE(c.name);
    ScratchSite site;
    const ProgramRun run = ProgramRunFor(site.Path(), c.request);

    PutCart(site, c.before);
    const TracedRun whole = RunKilledAtCall(run, -1);
    ASSERT_FALSE(whole.killed);
    ASSERT_TRUE(ParseAnswer(whole.result).status == 200) << whole.result.output;
    ASSERT_EQ(CartState(ReadCart(site), c), "new");
    ASSERT_GT(whole.calls_counted, 0) << "the cart was never opened";

    int old_seen = 0, new_seen = 0;
    for (int point = 0; point < whole.calls_counted; ++point) {
      SCOPED_TRACE("killed on entering call " + std::to_string(point));
      PutCart(site, c.before);
      const TracedRun killed = RunKilledAtCall(run, point);
      ASSERT_TRUE(killed.killed);
      const std::string state = CartState(ReadCart(site), c);
      EXPECT_TRUE(state == "old" || state == "new") << state;
      old_seen += state == "old";
      new_seen += state == "new";
      // Nothing in Hosts/ but the cart could ever be taken for one.
      for (const auto& entry : fs::directory_iterator(site.HostsPath())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == kHost || name.find('\\') != std::string::npos) << name;
      }
      // The next request finds no lock left behind and a cart it can read:
      // a lock outliving its process would hold the view for the whole
      // wait bound (5 s) and end it in the error page. The time bound
      // leaves room for a loaded machine and a sanitizer build.
      const Answer next = Ask(site.Path(), ViewRequest());
      EXPECT_EQ(next.status, 200) << next.message;
      EXPECT_LT(next.took, kCartLockWait - std::chrono::seconds(1));
      // The same request again (a removal finds no cart if the killed one
      // had deleted it already) takes away whatever the killed one left.
      const bool cart_there = ReadCart(site).has_value();
      const Answer again = Ask(site.Path(), c.request);
      if (cart_there || c.request.path_info != "/VymazKosik") {
        EXPECT_EQ(again.status, 200) << again.message;
      }
      for (const auto& entry : fs::directory_iterator(site.HostsPath())) {
        EXPECT_EQ(entry.path().filename().string(), kHost);
      }
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
    total_points += whole.calls_counted;
    std::printf("[ figures  ] crash %s: %d kill points, %d left the old cart, %d the new one\n",
                c.name, whole.calls_counted, old_seen, new_seen);
  }
  RecordProperty("crash_points", total_points);
}

}  // namespace
}  // namespace kupec::reliability
