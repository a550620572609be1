// Expiry's hold on the carts' directory: opened once, never looked up by
// path again, and followed through a link only when the link is trusted.
#include "shop/cart_expiry.h"

#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

#include "tests/unit/shop_test_fixture.h"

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

using CartExpiryDirectory = ShopTest;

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

}  // namespace
}  // namespace kupec::testing
