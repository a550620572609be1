// The file system failing the shop: a full disk, a missing or read-only
// Hosts/, a cart file that is a directory, a link or a pipe, files planted
// at the side files' names, and Host values that try to name something
// outside Hosts/. Each gets a clear page at once, nothing planted is
// followed, written or removed, and nothing outside Hosts/ is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "store/cart_file_lock.h"
#include "store/cart_side_file.h"
#include "tests/reliability/controlled_run.h"
#include "tests/reliability/shop_requests.h"

namespace kupec::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<Entry> kThree = {MinesEntry(1), MinesEntry(2), MinesEntry(3)};
const std::string kCart = "Hosts/" + std::string(kHost);

struct Expected {
  int status;
  std::string exception;  // for the 500 page
  std::string message;    // for the 500 page
};

void ExpectAnswer(const Answer& answer, const Expected& expected) {
  EXPECT_EQ(answer.exit_code, 0);
  EXPECT_EQ(answer.status, expected.status) << answer.message;
  if (expected.status == 500) {
    EXPECT_EQ(answer.exception, expected.exception);
    EXPECT_EQ(answer.message, expected.message);
  }
}

Answer AskControlled(const ScratchSite& site, const ShopRequest& request,
                     const RunControls& controls) {
  const auto start = std::chrono::steady_clock::now();
  const testing::ProgramResult result =
      RunControlled(ProgramRunFor(site.Path(), request), controls);
  EXPECT_NE(result.exit_code, kControlsFailed) << "the test could not set up the program's limits";
  Answer answer = ParseAnswer(result);
  answer.took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  return answer;
}

TEST(ReliabilityFault, FullDiskGivesTheWriteErrorAndLeavesTheCartAsItWas) {
  struct DiskCase {
    const char* name;
    std::vector<Entry> before;
    ShopRequest request;
    // The file size limit, from the size of the cart before.
    std::function<rlim_t(size_t)> limit;
  };
  const DiskCase cases[] = {
      {"append, no room at all", kThree, AddRequest("Mines", "4"),
       [](size_t size) { return size; }},
      {"append, room for part of the entry", kThree, AddRequest("Mines", "4"),
       [](size_t size) { return size + 9; }},
      {"append that creates the cart", {}, AddRequest("Mines", "4"), [](size_t) { return 7; }},
      {"rewrite", kThree, RemovalRequest({1}), [](size_t) { return 20; }},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchSite site;
    if (!c.before.empty()) site.WriteFile(kCart, CartBytes(c.before));
    const auto tree = TreeOf(site.Path());
    const size_t size = CartBytes(c.before).size();
    const Answer answer = AskControlled(site, c.request, FileSizeLimit(c.limit(size)));
    ExpectAnswer(answer, {500, "EWriteError", "Stream write error"});
    EXPECT_EQ(TreeOf(site.Path()), tree);
    // With room again, the same request goes through.
    EXPECT_EQ(Ask(site.Path(), c.request).status, 200);
  }
}

struct SiteCase {
  const char* name;
  std::function<void(const ScratchSite&)> setup;
  bool obey_file_permissions;
  // The answer to an add, a view, a removal and a payment, in this order.
  std::vector<Expected> answers;
  // Where the cart shows in the site's tree.
  std::string cart_in_tree = kCart;
};

TEST(ReliabilityFault, BrokenHostsDirectoryOrCartFileGivesAClearPageAndTouchesNothing) {
  const Expected kCannotCreate = {500, "EFCreateError", "Cannot create file " + kCart};
  const Expected kCannotOpen = {500, "EFOpenError", "Cannot open file " + kCart};
  const Expected kPage = {200, "", ""};
  const auto put_cart = [](const ScratchSite& site) { site.WriteFile(kCart, CartBytes(kThree)); };
  const SiteCase cases[] = {
      {"Hosts/ missing",
       [](const ScratchSite& site) { fs::remove(site.HostsPath()); },
       false,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      {"Hosts/ read-only, no cart",
       [](const ScratchSite& site) { fs::permissions(site.HostsPath(), fs::perms(0555)); },
       true,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      // A directory that cannot be searched (as a network volume out of
      // reach cannot) hides whether there is a cart: no page shows it empty.
      {"Hosts/ not searchable, with a cart",
       [&](const ScratchSite& site) {
         put_cart(site);
         fs::permissions(site.HostsPath(), fs::perms(0666));
       },
       true,
       {kCannotOpen, kCannotOpen, kCannotOpen, kCannotOpen}},
      // The cart file itself stays writable: adds go on, a rewrite cannot
      // replace it.
      {"Hosts/ read-only with a cart",
       [&](const ScratchSite& site) {
         put_cart(site);
         fs::permissions(site.HostsPath(), fs::perms(0555));
       },
       true,
       {kPage, kPage, kCannotCreate, kPage}},
      {"cart file read-only",
       [&](const ScratchSite& site) {
         put_cart(site);
         fs::permissions(site.HostsPath() + "/" + std::string(kHost), fs::perms(0444));
       },
       true,
       {kCannotOpen, kPage, kPage, kPage}},
      {"cart file is a directory",
       [](const ScratchSite& site) {
         fs::create_directory(site.HostsPath() + "/" + std::string(kHost));
         site.WriteFile(kCart + "/inside", "kept");
       },
       false,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      {"cart file is a dangling link",
       [](const ScratchSite& site) {
         fs::create_directory(site.Path() + "/outside");
         fs::create_symlink("../outside/target", site.HostsPath() + "/" + std::string(kHost));
       },
       false,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      // A link is refused like any other file that is no regular file: never
      // followed, never removed.
      {"cart file is a link to a file outside",
       [](const ScratchSite& site) {
         site.WriteFile("outside/target", CartBytes(kThree));
         fs::create_symlink("../outside/target", site.HostsPath() + "/" + std::string(kHost));
       },
       false,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      {"cart file is a link to a directory",
       [](const ScratchSite& site) {
         site.WriteFile("outside/target", CartBytes(kThree));
         fs::create_symlink("../outside", site.HostsPath() + "/" + std::string(kHost));
       },
       false,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      {"cart file is a link to another cart",
       [](const ScratchSite& site) {
         site.WriteFile("Hosts/other.test", CartBytes(kThree));
         fs::create_symlink("other.test", site.HostsPath() + "/" + std::string(kHost));
       },
       false,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      {"cart file is a link to a link",
       [](const ScratchSite& site) {
         site.WriteFile("outside/target", CartBytes(kThree));
         fs::create_symlink("target", site.Path() + "/outside/link");
         fs::create_symlink("../outside/link", site.HostsPath() + "/" + std::string(kHost));
       },
       false,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      // A second name of some other file is no cart either: served, it
      // would hand that file's lines to whoever asks under this Host.
      {"cart file is a hard link to a private file outside",
       [](const ScratchSite& site) {
         site.WriteFile("outside/private", "secret line\r\n1\r\n2\r\n");
         fs::permissions(site.Path() + "/outside/private", fs::perms(0600));
         fs::create_hard_link(site.Path() + "/outside/private",
                              site.HostsPath() + "/" + std::string(kHost));
       },
       false,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      {"cart file is a hard link to another cart",
       [](const ScratchSite& site) {
         site.WriteFile("Hosts/other.test", CartBytes(kThree));
         fs::create_hard_link(site.HostsPath() + "/other.test",
                              site.HostsPath() + "/" + std::string(kHost));
       },
       false,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      // No open waits for a writer that never comes.
      {"cart file is a named pipe",
       [](const ScratchSite& site) {
         ASSERT_EQ(::mkfifo((site.HostsPath() + "/" + std::string(kHost)).c_str(), 0644), 0);
       },
       false,
       {kCannotOpen, kPage, kCannotOpen, kCannotOpen}},
      {"Hosts is a plain file",
       [](const ScratchSite& site) {
         fs::remove(site.HostsPath());
         site.WriteFile("Hosts", "not a directory");
       },
       false,
       {kCannotCreate, kPage, kCannotOpen, kCannotOpen}},
      // An administrator may keep the carts on another disk.
      {"Hosts is a link to a directory elsewhere",
       [](const ScratchSite& site) {
         fs::remove(site.HostsPath());
         site.WriteFile("carts/" + std::string(kHost), CartBytes(kThree));
         fs::create_symlink("carts", site.HostsPath());
       },
       false,
       {kPage, kPage, kPage, kPage},
       "carts/" + std::string(kHost)},
      // Side file names taken by a link to a file outside and by a second
      // name of another cart: neither is written or removed, the requests
      // go through under other names.
      {"side file names taken, no cart",
       [](const ScratchSite& site) {
         site.WriteFile("outside/target", "outside");
         site.WriteFile("Hosts/other.test", CartBytes(kThree));
         fs::create_symlink(
             "../outside/target",
             site.HostsPath() + "/" + SideFileName(std::string(kHost), SideFileKind::kNewCart, 0));
         fs::create_hard_link(
             site.HostsPath() + "/other.test",
             site.HostsPath() + "/" + SideFileName(std::string(kHost), SideFileKind::kNewCart, 1));
       },
       false,
       {kPage, kPage, kCannotOpen, kCannotOpen}},
      {"side file names taken, with a cart",
       [&](const ScratchSite& site) {
         put_cart(site);
         site.WriteFile("outside/target", "outside");
         site.WriteFile("Hosts/other.test", CartBytes(kThree));
         fs::create_symlink(
             "../outside/target",
             site.HostsPath() + "/" + SideFileName(std::string(kHost), SideFileKind::kRewrite, 0));
         fs::create_hard_link(
             site.HostsPath() + "/other.test",
             site.HostsPath() + "/" + SideFileName(std::string(kHost), SideFileKind::kRewrite, 1));
       },
       false,
       {kPage, kPage, kPage, kPage}},
  };
  const std::vector<ShopRequest> requests = {AddRequest("Mines", "4"), ViewRequest(),
                                             RemovalRequest({0}), PaymentRequest()};
  int tried = 0;
  for (const SiteCase& c : cases) {
    for (size_t r = 0; r < requests.size(); ++r) {
      SCOPED_TRACE(std::string(c.name) + ", " + requests[r].path_info);
      ScratchSite site;
      c.setup(site);
      const auto tree = TreeOf(site.Path());
      const Answer answer =
          AskControlled(site, requests[r], FilePermissionsObeyed(c.obey_file_permissions));
      ExpectAnswer(answer, c.answers[r]);
      // Nothing of a file outside Hosts/ reaches any answer.
      EXPECT_EQ(answer.page.find("secret line"), std::string::npos);
      // Clear at once: no waiting out the lock wait bound (5 s) for a lock
      // that nobody holds. Half of it leaves room for a busy machine.
      EXPECT_LT(answer.took, kCartLockWait / 2);
      // Only an add or a removal that went through changes anything, and
      // only the cart.
      auto now = TreeOf(site.Path());
      auto expected_tree = tree;
      const bool writes =
          requests[r].path_info == "/VhoditDoKosiku" || requests[r].path_info == "/VymazKosik";
      if (answer.status == 200 && writes) {
        now.erase(c.cart_in_tree);
        expected_tree.erase(c.cart_in_tree);
      }
      EXPECT_EQ(now, expected_tree);
      ++tried;
      std::error_code ignored;
      fs::permissions(site.HostsPath(), fs::perms(0755), ignored);
    }
  }
  std::printf("[ figures  ] faults: %d requests on %zu broken sites, each a clear page\n", tried,
              std::size(cases));
}

// A removal that empties the cart must delete it; on a read-only Hosts/ it
// cannot. The cart stays as it was, the answer is the cart page that shows
// it (a failed deletion is no error page), and the error log gets one line
// that says why, led by the program's name.
TEST(ReliabilityFault, AFailedDeletionShowsTheCartStillThereAndLogsWhy) {
  ScratchSite site;
  site.WriteFile(kCart, CartBytes(kThree));
  fs::permissions(site.HostsPath(), fs::perms(0555));
  const auto tree = TreeOf(site.Path());
  const testing::ProgramResult result = RunControlled(
      ProgramRunFor(site.Path(), RemovalRequest({0, 1, 2})), FilePermissionsObeyed(true));
  fs::permissions(site.HostsPath(), fs::perms(0755));
  ASSERT_NE(result.exit_code, kControlsFailed) << "the test could not drop the overrides";
  const Answer answer = ParseAnswer(result);
  ExpectAnswer(answer, {200, "", ""});
  EXPECT_EQ(ListedEntries(answer.page), kThree);
  EXPECT_EQ(TreeOf(site.Path()), tree);
  EXPECT_EQ(result.error, "KupecCGI.exe: The cart file " + kCart +
                              " cannot be removed: Permission denied; it stays as it was\n");
  // With the directory writable again, the same removal empties the cart.
  const Answer again = Ask(site.Path(), RemovalRequest({0, 1, 2}));
  EXPECT_EQ(again.status, 200) << again.message;
  EXPECT_TRUE(IsEmptyCartPage(again.page));
  EXPECT_FALSE(fs::exists(site.Path() + "/" + kCart));
}

// Host values that spell a way out of Hosts/, or names that cannot be files.
TEST(ReliabilityFault, NoHostValueReachesOutsideHosts) {
  struct HostCase {
    std::string host;
    bool names_a_cart;  // otherwise refused before any file is touched
  };
  const HostCase cases[] = {
      {"..", false},
      {".", false},
      {"../shared.test", false},
      {"..\\shared.test", false},
      {"/etc/passwd", false},
      {"Hosts/../../x", false},
      {"a/b", false},
      {"\\x", false},
      {"./x", false},
      {"x/", false},
      {"..\\..\\x", false},
      {"...", true},
      {" ..", true},
      {".. ", true},
      {"..:80", true},
      {"shop.test:8080", true},
      {"%2e%2e", true},
      {"..%2f..%2fx", true},
      {"%2e%2e%5cx", true},
      {"\xc0\xae\xc0\xae", true},  // an overlong spelling of ".." is just two bytes
      {"\xe2\x80\xa5", true},      // the two-dot leader is no dot
      {"<script>\"&", true},
      {std::string(255, 'h'), true},
  };
  int tried = 0;
  for (const HostCase& c : cases) {
    for (bool fallback_variable : {false, true}) {
      SCOPED_TRACE(c.host + (fallback_variable ? " (as HOST)" : " (as HTTP_HOST)"));
      // The program works one level down, so a way out of its directory
      // shows in the tree too.
      ScratchSite outer;
      const std::string site = outer.Path() + "/site";
      fs::create_directories(site + "/Hosts");
      const auto tree_before = TreeOf(outer.Path());
      ShopRequest add = AddRequest("Mines", "4");
      ShopRequest removal = RemovalRequest({0});
      for (ShopRequest* request : {&add, &removal}) {
        if (fallback_variable) {
          request->host = "";
          request->variables = {{"HOST", c.host}};
        } else {
          request->host = c.host;
        }
      }
      const Answer answer = Ask(site, add);
      EXPECT_EQ(answer.exit_code, 0);
      auto tree = TreeOf(outer.Path());
      if (c.names_a_cart) {
        EXPECT_EQ(answer.status, 200) << answer.message;
        const std::string cart = "site/Hosts/" + c.host;
        EXPECT_EQ(tree[cart], "file " + CartBytes({MinesEntry(4)}));
        tree.erase(cart);
        // And the cart can be emptied again.
        const Answer removed = Ask(site, removal);
        EXPECT_EQ(removed.status, 200) << removed.message;
        EXPECT_TRUE(IsEmptyCartPage(removed.page));
      } else {
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.exception, "EInvalidCartName");
      }
      EXPECT_EQ(tree, tree_before);
      EXPECT_EQ(TreeOf(outer.Path()), tree_before);
      ++tried;
    }
  }
  // Too long for a file name, or empty: no cart can be made under it.
  for (const std::string& host : {std::string(256, 'h'), std::string(4096, 'h'), std::string()}) {
    SCOPED_TRACE(host.size());
    ScratchSite site;
    const auto tree = TreeOf(site.Path());
    ShopRequest request = AddRequest("Mines", "4");
    request.host = host;
    const Answer answer = Ask(site.Path(), request);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.exception, "EFCreateError");
    // The status line carries the message's start only.
    EXPECT_TRUE(answer.message.starts_with("Cannot create file Hosts/" + host.substr(0, 100)))
        << answer.message.substr(0, 40);
    EXPECT_EQ(TreeOf(site.Path()), tree);
    ++tried;
  }
  std::printf("[ figures  ] host spellings: %d tried, none reached outside Hosts/\n", tried);
}

}  // namespace
}  // namespace kupec::reliability
