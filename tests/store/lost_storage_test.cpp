// The cart store on a network volume that has lost its storage: it may
// answer "no such file" for a cart it cannot reach, while the carts'
// directory itself answers nothing. A view must then fail, not show the
// cart empty; where the directory still answers, "no such file" is no cart,
// and a missing Hosts/ is no cart as ever.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/exceptions.h"
#include "store/cart_store.h"
#include "store/store_system_calls.h"
#include "tests/support/cart_directory_fixture.h"

namespace kupec::testing {
namespace {

std::atomic<bool> storage_lost{false};

bool IsDirectory(int fd) {
  struct stat info;
  return RealStoreSystemCalls().fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

int LostStat(int directory, const char* name, struct stat* info, int flags) {
  if (storage_lost && name[0] != '\0') {
    errno = ENOENT;
    return -1;
  }
  return RealStoreSystemCalls().fstatat(directory, name, info, flags);
}

int LostOpenAt(int directory, const char* name, int flags, mode_t mode) {
  if (storage_lost) {
    errno = ENOENT;
    return -1;
  }
  return RealStoreSystemCalls().openat(directory, name, flags, mode);
}

int LostOpenAt2(int directory, const char* name, const open_how* how, size_t size) {
  if (storage_lost) {
    errno = ENOENT;
    return -1;
  }
  return RealStoreSystemCalls().openat2(directory, name, how, size);
}

int LostDirectoryStat(int fd, struct stat* info) {
  if (storage_lost && IsDirectory(fd)) {
    errno = ENOTCONN;
    return -1;
  }
  return RealStoreSystemCalls().fstat(fd, info);
}

class CartStoreLostStorage : public CartDirectoryTest {
 protected:
  void SetUp() override {
    CartDirectoryTest::SetUp();
    TStoreSystemCalls calls = RealStoreSystemCalls();
    calls.fstatat = LostStat;
    calls.openat = LostOpenAt;
    calls.openat2 = LostOpenAt2;
    calls.fstat = LostDirectoryStat;
    lost_.emplace(calls);
  }
  void TearDown() override {
    lost_.reset();
    storage_lost = false;
    CartDirectoryTest::TearDown();
  }

 private:
  std::optional<TScopedStoreSystemCalls> lost_;
};

// What a view asks: whether there is a cart, and its lines.
struct ViewQuestion {
  const char* what;
  std::function<bool()> finds_no_cart;  // raises when it cannot tell
};

const ViewQuestion kViewQuestions[] = {
    {"is there a cart", [] { return !CartExists(CartFileName("shop.test")); }},
    {"load it if present",
     [] { return !LoadCartIfPresent(CartFileName("shop.test")).has_value(); }},
};

TEST_F(CartStoreLostStorage, NoSuchFileFromAVolumeWhoseDirectoryAnswersNothingIsAnError) {
  WriteCart("Mines\r\n1\r\n150\r\n");
  storage_lost = true;
  for (const ViewQuestion& question : kViewQuestions) {
    SCOPED_TRACE(question.what);
    try {
      const bool none = question.finds_no_cart();
      ADD_FAILURE() << "answered " << (none ? "no cart" : "a cart") << " for a cart out of reach";
    } catch (const EFOpenError& error) {
      EXPECT_EQ(error.Message(), "Cannot open file Hosts/shop.test");
    }
  }
  storage_lost = false;
  EXPECT_TRUE(CartExists(CartFileName("shop.test")));
}

TEST_F(CartStoreLostStorage, NoSuchFileWhereTheDirectoryAnswersIsNoCart) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"no cart file", [] {}},
      {"no Hosts directory", [] { std::filesystem::remove("Hosts"); }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    each.arrange();
    for (const ViewQuestion& question : kViewQuestions) {
      SCOPED_TRACE(question.what);
      EXPECT_TRUE(question.finds_no_cart());
    }
  }
}

}  // namespace
}  // namespace kupec::testing
