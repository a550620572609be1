// Expiry's walk over the carts' directory: opened once, never looked up by
// path again, followed through a link only when the link is trusted, and
// carts told from side files by one rule.
#include "store/cart_expiry.h"

#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "platform/exceptions.h"
#include "platform/file_handle.h"
#include "store/cart_file_lock.h"
#include "store/cart_side_file.h"
#include "tests/support/cart_directory_fixture.h"

namespace kupec::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;

void WriteOld(const std::string& path, const std::string& bytes, int64_t age) {
  std::ofstream(path, std::ios::binary) << bytes;
  const time_t when = std::time(nullptr) - static_cast<time_t>(age);
  const utimbuf times{when, when};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using CartExpiryDirectory = CartDirectoryTest;

// Another user who may write the site directory swaps Hosts/ for a link to
// a directory of old files while expiry runs (here: once the first cart is
// gone). The run goes on in the directory it opened; the files the link
// leads to stay.
TEST_F(CartExpiryDirectory, HostsSwappedForALinkDuringARunLeadsNowhereElse) {
  fs::create_directory("outside");
  const std::vector<std::string> carts = {"a.test", "b.test", "c.test", "d.test"};
  for (const std::string& name : carts) {
    WriteOld("Hosts/" + name, "Mines\r\n1\r\n150\r\n", 40 * kDay);
    WriteOld("outside/" + name, "kept outside", 40 * kDay);
  }
  bool swapped = false;
  std::vector<std::string> removed;
  const ExpiryReport report =
      ExpireCarts("Hosts", std::time(nullptr), 30 * kDay, false,
                  [&](ExpiryAction action, const std::string& path, std::string_view error) {
                    EXPECT_EQ(action, ExpiryAction::kRemoved) << path << ": " << error;
                    removed.push_back(path);
                    if (!swapped) {
                      fs::rename("Hosts", "Hosts.before");
                      fs::create_directory_symlink("outside", "Hosts");
                      swapped = true;
                    }
                  });
  ASSERT_TRUE(swapped);
  EXPECT_EQ(report.removed, 4);
  EXPECT_EQ(report.failed, 0);
  EXPECT_EQ(removed.size(), carts.size());
  EXPECT_TRUE(Names("Hosts.before").empty());
  EXPECT_EQ(Names("outside"), carts);
  for (const std::string& name : carts) {
    std::ifstream file("outside/" + name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "kept outside") << name;
  }
}

// Hosts/ may be a link to carts on another disk, made by the operator. One
// made by anybody else is not followed at all.
TEST_F(CartExpiryDirectory, FollowsALinkAtHostsOnlyWhenRootOrTheRunningUserMadeIt) {
  struct LinkCase {
    const char* what;
    uid_t owner;
    bool followed;
  };
  const LinkCase cases[] = {
      {"made by the running user", ::geteuid(), true},
      {"made by root", 0, true},
      {"made by another user", 4242, false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != ::geteuid() && ::geteuid() != 0) {
      // Only root can give a link to another owner.
      continue;
    }
    fs::remove_all("Hosts");
    fs::remove_all("carts");
    fs::create_directory("carts");
    WriteOld("carts/old.test", "Mines\r\n1\r\n150\r\n", 40 * kDay);
    fs::create_directory_symlink("carts", "Hosts");
    ASSERT_EQ(::lchown("Hosts", c.owner, static_cast<gid_t>(-1)), 0);
    const auto expire = [] {
      return ExpireCarts("Hosts", std::time(nullptr), 30 * kDay, false,
                         [](ExpiryAction, const std::string&, std::string_view) {});
    };
    if (c.followed) {
      EXPECT_EQ(expire().removed, 1);
      EXPECT_TRUE(Names("carts").empty());
    } else {
      try {
        expire();
        ADD_FAILURE() << "followed";
      } catch (const EInOutError& error) {
        EXPECT_EQ(error.Message(),
                  "The directory Hosts is a symbolic link of another user; it is not followed");
      }
      EXPECT_EQ(Names("carts"), std::vector<std::string>{"old.test"});
    }
  }
}

// One walk tells carts and side files apart: young carts stay, an aged side
// file goes only when no request holds it and it is no second name of a
// cart, and what is no regular file is neither counted nor touched.
TEST_F(CartExpiryDirectory, RemovesOnlyAgedSideFilesThatNoRequestHolds) {
  WriteCart("a\r\n", "one.test");
  WriteCart("b\r\n", "two.test");
  fs::create_directory("Hosts/dir.test");
  fs::create_symlink("one.test", "Hosts/link.test");
  const std::string leftover = SideFileName("gone.test", SideFileKind::kRewrite, 0);
  const std::string in_use = SideFileName("busy.test", SideFileKind::kNewCart, 0);
  const std::string second_name = SideFileName("one.test", SideFileKind::kNewCart, 0);
  WriteOld("Hosts/" + leftover, "stale", 2 * kLeftoverSideFileAge);
  WriteOld("Hosts/" + in_use, "", 2 * kLeftoverSideFileAge);
  fs::create_hard_link("Hosts/one.test", "Hosts/" + second_name);
  TFileHandle held(::open(("Hosts/" + in_use).c_str(), O_RDWR));
  ASSERT_TRUE(LockCartFile(held.Get(), CartLockKind::kExclusive, std::chrono::steady_clock::now()));

  std::vector<std::string> removed;
  const ExpiryReport report =
      ExpireCarts("Hosts", std::time(nullptr), 30 * kDay, false,
                  [&](ExpiryAction action, const std::string& path, std::string_view error) {
                    EXPECT_EQ(action, ExpiryAction::kRemoved) << path << ": " << error;
                    removed.push_back(path);
                  });
  EXPECT_EQ(removed, std::vector<std::string>{"Hosts/" + leftover});
  EXPECT_EQ(report.removed, 1);
  EXPECT_EQ(report.kept, 4);  // two carts, the held side file, the second name
  EXPECT_EQ(report.failed, 0);
  std::vector<std::string> left = {"dir.test", "link.test", "one.test",
                                   "two.test", in_use,      second_name};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Names("Hosts"), left);
  EXPECT_EQ(ReadCart("one.test"), "a\r\n");
  EXPECT_THROW(ExpireCarts("Nowhere", std::time(nullptr), 30 * kDay, false,
                           [](ExpiryAction, const std::string&, std::string_view) {}),
               EInOutError);
}

// Expiry looks at a side file's age when it lists the directory and again
// once it has opened it: by then a request may have cleared the old
// leftover and made its own side file under the name, which it need not
// have locked yet. That one is spared.
TEST_F(CartExpiryDirectory, ASideFileMadeSinceTheListingIsSpared) {
  const std::string name = SideFileName("shop.test", SideFileKind::kRewrite, 0);
  const int64_t cutoff = std::time(nullptr) - kLeftoverSideFileAge;
  const TCartDirectory directory(TCartName("Hosts", ""));
  const struct {
    const char* what;
    int64_t age;
    bool removed;
  } cases[] = {
      {"an old leftover", 2 * kLeftoverSideFileAge, true},
      {"a side file made since", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteOld("Hosts/" + name, "x", c.age);
    EXPECT_EQ(RemoveSideFileIfLeftover(directory, name, cutoff), c.removed);
    EXPECT_EQ(fs::exists("Hosts/" + name), !c.removed);
  }
}

}  // namespace
}  // namespace kupec::testing
