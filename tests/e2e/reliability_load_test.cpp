// Load on one cart, as when every visitor under one host name shares it:
// many processes adding at once, adds racing removals and views, views
// while the cart file comes and goes. No entry is lost, no view sees a torn
// cart, and no request gets the 500 page while the lock wait bound holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "store/cart_file_lock.h"
#include "tests/reliability/shop_requests.h"

namespace kupec::reliability {
namespace {

using namespace std::chrono_literals;

std::string CartPath(const ScratchSite& site) {
  return site.HostsPath() + "/" + std::string(kHost);
}

// The carts here are preloaded far past the default cart bound, so that each
// add holds the lock long; the bound is raised for them.
ShopRequest LargeCartAdd(std::string_view product, std::string_view quantity) {
  ShopRequest request = AddRequest(product, quantity);
  request.variables.emplace_back("KUPEC_CART_LIMIT", "1000000");
  return request;
}

std::vector<Entry> Preloaded(int count, int first_quantity) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back(MinesEntry(first_quantity + i));
  return entries;
}

// The one error page a load may give: the request waited out the lock wait
// bound and the cart store named the cart it could not open or create.
bool GaveUpPastTheBound(const Answer& answer) {
  return answer.status == 500 &&
         (answer.exception == "EFOpenError" || answer.exception == "EFCreateError") &&
         answer.took >= kCartLockWait;
}

// True when the request was served; any other answer must be the one above
// (the machine was too busy for the bound), and is counted.
bool Served(const Answer& answer, const std::string& what, std::atomic<int>& gave_up) {
  if (answer.status == 200) return true;
  EXPECT_TRUE(GaveUpPastTheBound(answer)) << what << ": " << answer.status << " " << answer.message
                                          << " after " << answer.took.count() / 1000 << " ms";
  ++gave_up;
  return false;
}

std::chrono::microseconds Slowest(const std::vector<Answer>& answers) {
  std::chrono::microseconds slowest{0};
  for (const Answer& answer : answers) slowest = std::max(slowest, answer.took);
  return slowest;
}

TEST(ReliabilityLoad, ManyProcessesAddingToOneCartLoseNothing) {
  constexpr int kProcesses = 40;
  constexpr int kRounds = 2;
  ScratchSite site;
  // A long cart keeps each add's lock held a while, so the adds overlap.
  const std::vector<Entry> preloaded = Preloaded(1000, 100000);
  site.WriteFile("Hosts/" + std::string(kHost), CartBytes(preloaded));
  std::vector<Entry> added;  // by the adds that were served
  std::chrono::microseconds slowest{0};
  std::atomic<int> gave_up{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<ShopRequest> requests;
    for (int p = 0; p < kProcesses; ++p) {
      requests.push_back(LargeCartAdd("Mines", std::to_string(1 + round * kProcesses + p)));
    }
    const std::vector<Answer> answers = AllAtOnce(site.Path(), requests);
    for (int p = 0; p < kProcesses; ++p) {
      if (Served(answers[p], "add", gave_up))
        added.push_back(MinesEntry(1 + round * kProcesses + p));
    }
    slowest = std::max(slowest, Slowest(answers));
  }
  const std::optional<std::vector<Entry>> cart =
      CompleteEntries(site.ReadFile("Hosts/shared.test"));
  ASSERT_TRUE(cart.has_value());
  ASSERT_GE(cart->size(), preloaded.size());
  EXPECT_TRUE(std::equal(preloaded.begin(), preloaded.end(), cart->begin()));
  std::vector<Entry> landed(cart->begin() + static_cast<long>(preloaded.size()), cart->end());
  std::sort(landed.begin(), landed.end());
  std::sort(added.begin(), added.end());
  EXPECT_EQ(landed, added);
  std::printf(
      "[ figures  ] load adds: %d processes at once x %d rounds, %zu served and landed, %d gave up "
      "past the lock wait bound, 0 lost, slowest %.1f ms\n",
      kProcesses, kRounds, landed.size(), gave_up.load(), slowest.count() / 1000.0);
}

TEST(ReliabilityLoad, ManyProcessesCreatingOneCartLoseNothing) {
  // No cart yet: every add races to create it, and all but one append.
  constexpr int kProcesses = 40;
  constexpr int kRounds = 3;
  ScratchSite site;
  std::atomic<int> gave_up{0};
  int served = 0;
  std::chrono::microseconds slowest{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(CartPath(site));
    std::vector<ShopRequest> requests;
    for (int p = 0; p < kProcesses; ++p) {
      requests.push_back(LargeCartAdd("Mines", std::to_string(p + 1)));
    }
    const std::vector<Answer> answers = AllAtOnce(site.Path(), requests);
    std::vector<Entry> added;
    for (int p = 0; p < kProcesses; ++p) {
      if (Served(answers[p], "add", gave_up)) added.push_back(MinesEntry(p + 1));
    }
    served += static_cast<int>(added.size());
    slowest = std::max(slowest, Slowest(answers));
    std::optional<std::vector<Entry>> cart = CompleteEntries(site.ReadFile("Hosts/shared.test"));
    ASSERT_TRUE(cart.has_value());
    std::sort(cart->begin(), cart->end());
    std::sort(added.begin(), added.end());
    EXPECT_EQ(*cart, added);
    // Only the cart is left in Hosts/.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(site.HostsPath()),
                            std::filesystem::directory_iterator()),
              1);
  }
  std::printf(
      "[ figures  ] load first adds: %d processes creating one cart x %d rounds, %d served and "
      "landed, %d gave up past the lock wait bound, slowest %.1f ms\n",
      kProcesses, kRounds, served, gave_up.load(), slowest.count() / 1000.0);
}

// Is rows the cart at some moment of the race: the preloaded entries less the
// first k removed, then added entries, each at most once?
bool IsCartState(const std::vector<Entry>& rows, const std::vector<Entry>& preloaded, int removals,
                 const std::set<Entry>& added) {
  for (int k = 0; k <= removals; ++k) {
    const size_t kept = preloaded.size() - static_cast<size_t>(k);
    if (rows.size() < kept) continue;
    if (!std::equal(preloaded.begin() + k, preloaded.end(), rows.begin())) continue;
    std::set<Entry> tail(rows.begin() + static_cast<long>(kept), rows.end());
    if (tail.size() != rows.size() - kept) continue;
    if (std::includes(added.begin(), added.end(), tail.begin(), tail.end())) return true;
  }
  return false;
}

TEST(ReliabilityLoad, AddsRacingRemovalsAndViewsLoseNothingAndReadNothingTorn) {
  constexpr int kAdds = 24, kRemovals = 12, kViews = 12, kRounds = 2;
  ScratchSite site;
  const std::vector<Entry> preloaded = Preloaded(300, 100000);
  int views_checked = 0;
  std::atomic<int> gave_up{0};
  std::chrono::microseconds slowest{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    site.WriteFile("Hosts/" + std::string(kHost), CartBytes(preloaded));
    std::vector<ShopRequest> requests;
    std::vector<Entry> asked;  // the entry of each add, by request
    int adds = 0;
    for (int i = 0; i < kAdds + kRemovals + kViews; ++i) {
      asked.push_back({});
      // Interleaved, so every kind starts early and late.
      if (i % 4 < 2 && adds < kAdds) {
        ++adds;
        requests.push_back(LargeCartAdd("Mines", std::to_string(adds)));
        asked.back() = MinesEntry(adds);
      } else if (i % 4 == 2 && std::count_if(requests.begin(), requests.end(), [](auto& r) {
                                 return r.path_info == "/VymazKosik";
                               }) < kRemovals) {
        requests.push_back(RemovalRequest({0}));  // the oldest entry, a preloaded one
      } else {
        requests.push_back(ViewRequest());
      }
    }
    const std::vector<Answer> answers = AllAtOnce(site.Path(), requests);
    int removals = 0;
    std::set<Entry> added;  // by the adds that were served
    for (size_t i = 0; i < answers.size(); ++i) {
      if (!Served(answers[i], requests[i].path_info, gave_up)) continue;
      removals += requests[i].path_info == "/VymazKosik";
      if (requests[i].path_info == "/VhoditDoKosiku") added.insert(asked[i]);
    }
    slowest = std::max(slowest, Slowest(answers));
    // Every page that lists the cart lists a whole state of it, and its total.
    for (size_t i = 0; i < answers.size(); ++i) {
      if (answers[i].status != 200) continue;
      const std::vector<Entry> rows = ListedEntries(answers[i].page);
      EXPECT_TRUE(IsCartState(rows, preloaded, removals, added)) << requests[i].path_info;
      int64_t total = 0;
      for (const Entry& row : rows) total += std::stoll(row.price);
      EXPECT_EQ(ShownTotal(answers[i].page), total);
      views_checked += requests[i].path_info == "/InformaceOKosiku";
    }
    // The removals took the oldest entries; every add is there.
    const std::optional<std::vector<Entry>> cart =
        CompleteEntries(site.ReadFile("Hosts/shared.test"));
    ASSERT_TRUE(cart.has_value());
    const std::vector<Entry> kept(preloaded.begin() + removals, preloaded.end());
    ASSERT_EQ(cart->size(), kept.size() + added.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), cart->begin()));
    EXPECT_EQ(std::set<Entry>(cart->begin() + static_cast<long>(kept.size()), cart->end()), added);
  }
  std::printf(
      "[ figures  ] load race: %d rounds of %d adds, %d removals, %d views at once; %d views "
      "checked whole, 0 entries lost, %d gave up past the lock wait bound, slowest %.1f ms\n",
      kRounds, kAdds, kRemovals, kViews, views_checked, gave_up.load(), slowest.count() / 1000.0);
}

TEST(ReliabilityLoad, ViewsWhileTheCartFileComesAndGoesNeverFail) {
  // One writer creates the cart with an add and deletes it with a removal,
  // again and again; viewers look at it meanwhile. Each view shows the
  // writer's entries or the empty cart.
  ScratchSite site;
  std::atomic<bool> writing{true};
  std::atomic<int> writes{0}, views{0}, failures{0}, gave_up{0};
  std::string first_failure;
  std::mutex failure_lock;
  auto fail = [&](const std::string& what) {
    ++failures;
    std::lock_guard guard(failure_lock);
    if (first_failure.empty()) first_failure = what;
  };
  std::thread writer([&] {
    for (int cycle = 0; cycle < 25; ++cycle) {
      for (const ShopRequest& request : {LargeCartAdd("Mines", "7"), RemovalRequest({0})}) {
        const Answer answer = Ask(site.Path(), request);
        ++writes;
        if (answer.status != 200 && !GaveUpPastTheBound(answer)) {
          fail(request.path_info + ": " + answer.message);
        }
        gave_up += answer.status != 200;
      }
    }
    writing = false;
  });
  std::vector<std::thread> viewers;
  for (int v = 0; v < 3; ++v) {
    viewers.emplace_back([&] {
      while (writing) {
        const Answer answer = Ask(site.Path(), ViewRequest());
        ++views;
        const std::vector<Entry> rows = ListedEntries(answer.page);
        const bool writers_entries =
            !rows.empty() && std::all_of(rows.begin(), rows.end(),
                                         [](const Entry& row) { return row == MinesEntry(7); });
        if (answer.status == 200 ? !(writers_entries || IsEmptyCartPage(answer.page))
                                 : !GaveUpPastTheBound(answer)) {
          fail("view: " + std::to_string(answer.status) + " " + answer.message);
        }
        gave_up += answer.status != 200;
      }
    });
  }
  writer.join();
  for (std::thread& viewer : viewers) viewer.join();
  EXPECT_EQ(failures, 0) << first_failure;
  EXPECT_GT(views, 0);
  std::printf(
      "[ figures  ] load come and go: %d adds and deletions, %d views alongside, %d failed, %d "
      "gave up past the lock wait bound\n",
      writes.load(), views.load(), failures.load(), gave_up.load());
}

TEST(ReliabilityLoad, WritersGetInWhileViewsNeverStop) {
  // Views share the lock; a stream of them that always overlaps would keep
  // a writer out past the bound. Removals and adds must still get in.
  constexpr int kViewers = 8;
  constexpr int kWrites = 6;
  ScratchSite site;
  const std::vector<Entry> preloaded = Preloaded(20000, 100000);
  site.WriteFile("Hosts/shared.test", CartBytes(preloaded));
  std::atomic<bool> writing{true};
  std::atomic<int> views{0}, gave_up{0};
  std::vector<std::thread> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.emplace_back([&] {
      while (writing) {
        Served(Ask(site.Path(), ViewRequest()), "view", gave_up);
        ++views;
      }
    });
  }
  std::chrono::microseconds slowest{0};
  for (int w = 0; w < kWrites; ++w) {
    const ShopRequest request = w % 2 == 0 ? RemovalRequest({0}) : LargeCartAdd("Mines", "1");
    const Answer answer = Ask(site.Path(), request);
    Served(answer, request.path_info, gave_up);
    slowest = std::max(slowest, answer.took);
  }
  writing = false;
  for (std::thread& viewer : viewers) viewer.join();
  std::printf(
      "[ figures  ] load writers among views: %d viewers, %d views, %d writes, %d gave up past the "
      "lock wait bound, slowest write %.1f ms\n",
      kViewers, views.load(), kWrites, gave_up.load(), slowest.count() / 1000.0);
}

// Holds the cart's lock from the test, as a slow request would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldLock() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Sends the request from a thread of its own; Wait() gives the answer.
class Pending {
 public:
  Pending(const ScratchSite& site, ShopRequest request)
      : thread_([this, path = site.Path(), request = std::move(request)] {
          answer_ = Ask(path, request);
        }) {}
  Answer Wait() {
    thread_.join();
    return answer_;
  }

 private:
  Answer answer_;
  std::thread thread_;
};

// Long enough for a started request to be waiting on the lock.
constexpr auto kSettle = 1000ms;

TEST(ReliabilityLoad, ARequestWaitsForAHeldCartUpToTheBoundAndNoLonger) {
  ScratchSite site;
  site.WriteFile("Hosts/shared.test", CartBytes({MinesEntry(1)}));
  for (const ShopRequest& request : {ViewRequest(), LargeCartAdd("Mines", "2")}) {
    SCOPED_TRACE(request.path_info);
    HeldLock lock(CartPath(site));
    Pending pending(site, request);
    std::this_thread::sleep_for(1500ms);
    lock.Release();
    const Answer answer = pending.Wait();
    EXPECT_EQ(answer.status, 200) << answer.message;
    EXPECT_GE(answer.took, 1000ms);
  }
  {
    // Past the bound the request gives up with the error the cart store names.
    HeldLock lock(CartPath(site));
    const Answer view = Ask(site.Path(), ViewRequest());
    EXPECT_EQ(view.status, 500);
    EXPECT_EQ(view.exception, "EFOpenError");
    EXPECT_EQ(view.message, "Cannot open file Hosts/shared.test");
    EXPECT_GE(view.took, 4000ms);
    EXPECT_LT(view.took, 8000ms);
  }
  EXPECT_EQ(CompleteEntries(site.ReadFile("Hosts/shared.test")),
            std::optional(std::vector<Entry>{MinesEntry(1), MinesEntry(2)}));
}

// A request that waits on a cart which a removal then deletes: the view
// shows the empty cart, the add starts a new one.
TEST(ReliabilityLoad, ARequestWaitingOnACartThatGoesFindsItGone) {
  struct GoneCase {
    ShopRequest request;
    bool empty_cart_page;
    std::optional<std::vector<Entry>> after;
  };
  const GoneCase cases[] = {
      {ViewRequest(), true, std::nullopt},
      {LargeCartAdd("Mines", "2"), false, std::vector<Entry>{MinesEntry(2)}},
  };
  for (const GoneCase& c : cases) {
    SCOPED_TRACE(c.request.path_info);
    ScratchSite site;
    site.WriteFile("Hosts/shared.test", CartBytes({MinesEntry(1)}));
    HeldLock lock(CartPath(site));
    Pending pending(site, c.request);
    std::this_thread::sleep_for(kSettle);
    ASSERT_EQ(::unlink(CartPath(site).c_str()), 0);
    lock.Release();
    const Answer answer = pending.Wait();
    EXPECT_EQ(answer.status, 200) << answer.message;
    EXPECT_EQ(IsEmptyCartPage(answer.page), c.empty_cart_page);
    bool exists = false;
    const std::string cart = site.ReadFile("Hosts/shared.test", &exists);
    EXPECT_EQ(exists ? CompleteEntries(cart) : std::nullopt, c.after);
  }
}

}  // namespace
}  // namespace kupec::reliability
