// The cart store on a network file system: a handle the server calls stale
// (ESTALE: the file was replaced through another machine) is opened again
// within the lock wait bound, and locks are only ever let go by closing.
//
// A lock of the tests' own stands in for the kernel's among the store's
// system calls, so a test can make it fail as a network file system does
// and watch every call.
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "store/cart_store.h"
#include "store/store_system_calls.h"
#include "tests/support/cart_directory_fixture.h"

namespace kupec::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> stale_locks_to_give{0};
std::mutex calls_lock;
std::vector<int>* recorded_operations = nullptr;

int LockGoingStale(int fd, int operation) {
  {
    std::lock_guard<std::mutex> guard(calls_lock);
    if (recorded_operations != nullptr) recorded_operations->push_back(operation);
  }
  int left = stale_locks_to_give.load();
  while (left > 0 && !stale_locks_to_give.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    errno = ESTALE;
    return -1;
  }
  return RealStoreSystemCalls().flock(fd, operation);
}

class CartStoreStaleHandle : public CartDirectoryTest {
 protected:
  void SetUp() override {
    CartDirectoryTest::SetUp();
    TStoreSystemCalls calls = RealStoreSystemCalls();
    calls.flock = LockGoingStale;
    stale_locks_.emplace(calls);
  }
  void TearDown() override {
    stale_locks_.reset();
    stale_locks_to_give = 0;
    CartDirectoryTest::TearDown();
  }

 private:
  std::optional<TScopedStoreSystemCalls> stale_locks_;
};

TEST_F(CartStoreStaleHandle, IsOpenedAgainAndTheOperationGoesThrough) {
  WriteCart("a\r\n");
  const std::string entry[] = {"b"};
  struct StaleCase {
    const char* what;
    std::function<void()> operation;
    std::string cart_after;
  } cases[] = {
      {"load", [] { EXPECT_EQ(LoadCart(CartFileName("shop.test")).Count(), 1); }, "a\r\n"},
      {"append",
       [&] {
         TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
         cart.AppendLines(entry);
       },
       "a\r\nb\r\n"},
      {"rewrite",
       [&] {
         TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
         SaveCart(cart, entry);
       },
       "b\r\n"},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.what);
    stale_locks_to_give = 3;
    c.operation();
    EXPECT_EQ(stale_locks_to_give, 0);
    EXPECT_EQ(ReadCart(), c.cart_after);
  }
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
}

TEST_F(CartStoreStaleHandle, ThatStaysStaleFailsOnceTheWaitBoundIsOver) {
  WriteCart("a\r\n");
  stale_locks_to_give = 1 << 30;
  const auto start = Clock::now();
  try {
    LoadCart(CartFileName("shop.test"));
    ADD_FAILURE() << "loaded";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.ClassName(), "EFOpenError");
    EXPECT_EQ(error.Message(), "Cannot open file Hosts/shop.test");
  }
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kCartLockWait - 100ms);
  EXPECT_LT(took, kCartLockWait + 3s);
}

// A lock let go before the last write is flushed lets the next holder read
// what was there before. The store never unlocks: closing lets go after
// the flush.
TEST_F(CartStoreStaleHandle, NoOperationUnlocksAFile) {
  std::vector<int> operations;
  {
    std::lock_guard<std::mutex> guard(calls_lock);
    recorded_operations = &operations;
  }
  const std::string entry[] = {"Mines", "1", "150"};
  for (int i = 0; i < 2; ++i) {
    TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
    cart.AppendLines(entry);
  }
  LoadCart(CartFileName("shop.test"));
  {
    TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
    SaveCart(cart, entry);
  }
  {
    TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
    EXPECT_TRUE(DeleteCart(cart));
  }
  {
    std::lock_guard<std::mutex> guard(calls_lock);
    recorded_operations = nullptr;
  }
  EXPECT_GE(operations.size(), 6u);  // every operation above took a lock
  for (const int operation : operations) EXPECT_EQ(operation & LOCK_UN, 0) << operation;
}

}  // namespace
}  // namespace kupec::testing
