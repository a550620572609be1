// The wait before kupec-pool replaces a worker that ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool/worker_pool.h"

namespace kupec {
namespace {

using namespace std::chrono_literals;

// With a limit of 1000ms, a worker that lived 999ms still counts as a quick death and the wait
// goes on doubling, while one that lived 1000ms is replaced at once and the next quick death waits
// 50ms again. A doubling past the limit is cut to it: with 300ms, 200ms is followed by 300ms, not
// 400ms.
TEST(RestartBackoff, DoublesPerQuickDeathUpToTheLimitAndStartsOverAfterAHealthyWorker) {
  struct Case {
    std::string what;
    milliseconds limit;
    // How long each worker ran, in turn ("reset" where the pool settled),
    // and the waits expected.
    std::vector<milliseconds> lived;
    std::vector<milliseconds> waits;
  };
  // Negative, so it cannot be mistaken for a lifetime. It adds no wait: five entries with one
  // reset give four waits.
  const milliseconds kReset{-1};
  const std::vector<Case> cases = {
      {"crash loop",
       1000ms,
       {0ms, 10ms, 0ms, 999ms, 0ms, 0ms, 0ms, 0ms},
       {50ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms}},
      {"limit not a doubling", 300ms, {0ms, 0ms, 0ms, 0ms}, {50ms, 100ms, 200ms, 300ms}},
      {"limit at the first wait", 50ms, {0ms, 0ms, 0ms}, {50ms, 50ms, 50ms}},
      {"a healthy worker ends: at once, and the next quick death waits the least",
       1000ms,
       {0ms, 0ms, 0ms, 1000ms, 0ms, 5000ms, 0ms},
       {50ms, 100ms, 200ms, 0ms, 50ms, 0ms, 50ms}},
      {"the pool settled between quick deaths",
       1000ms,
       {0ms, 0ms, kReset, 0ms, 0ms},
       {50ms, 100ms, 50ms, 100ms}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Made anew for each case, since the wait reached so far carries over between calls.
    RestartBackoff backoff(test.limit);
    std::vector<milliseconds> waits;
    for (const milliseconds lived : test.lived) {
      if (lived == kReset) {
        backoff.Reset();
      } else {
        waits.push_back(backoff.WorkerEnded(lived));
      }
    }
    EXPECT_EQ(waits, test.waits);
  }
}

}  // namespace
}  // namespace kupec
