// kupec-carts expire, run in a site as an operator runs it: what it removes
// in both cart modes, its dry run, and expiry racing the shop's adds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <ctime>

#include "tests/reliability/shop_requests.h"

namespace kupec::reliability {
namespace {

// The first 15 characters, up to and including the dot after visitor, are the fixed part of the
// name; the 32 hexadecimal digits after them are the visitor's own. The racing test cuts the
// string at 15 to get the cookie's value, so a change to this prefix must change that number too.
constexpr std::string_view kVisitorCart = "Hosts/\\visitor.0123456789abcdef0123456789abcdef";

// Runs the command to its end with the site as working directory, so that without --dir it works
// on that site's Hosts/.
ProgramResult Expire(const ScratchSite& site, std::vector<std::string> arguments) {
  ProgramRun run;
  run.program = KUPEC_CARTS_PROGRAM;
  run.arguments = std::move(arguments);
  run.working_directory = site.Path();
  return RunProgram(run);
}

// Sets both the access and the modification time back by the given seconds. Call it after the file
// is written, since a write renews the modification time. A failed assertion here ends this
// helper, not the test that called it.
void SetAge(const ScratchSite& site, std::string_view file, int64_t seconds) {
  const std::string path = site.Path() + "/" + std::string(file);
  const time_t when = std::time(nullptr) - static_cast<time_t>(seconds);
  utimbuf times{when, when};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

constexpr int64_t kDay = 86400;

TEST(CartExpiry, OldCartsOfBothModesAndLeftoverSideFilesGoTheRestStays) {
  ScratchSite site;
  const std::string cart = CartBytes({MinesEntry(1)});
  // The ages lie on both sides of two bounds. With 30 days given, the carts of 31 days go and the
  // one of 29 stays; among the side files, two hours is past the one-hour bound and 60 seconds is
  // not. The short visitor name is expected to go after two hours, so it is not held to the 30
  // days of a cart.
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"Hosts/old.test", 31 * kDay},
      {"Hosts/young.test", 29 * kDay},
      {std::string(kVisitorCart), 31 * kDay},
      {"Hosts/\\add.4242", 2 * 3600},
      {"Hosts/\\new.4243", 60},
      {"Hosts/\\visitor.short", 2 * 3600},
  };
  for (const auto& [name, age] : files) {
    site.WriteFile(name, cart);
    SetAge(site, name, age);
  }
  std::filesystem::create_directory(site.HostsPath() + "/a-directory");
  // A second name of a file outside is no cart: never counted nor removed.
  site.WriteFile("outside/private", cart);
  // The times belong to the file, not to a name, so linked.test is 31 days old as well: its age
  // would let it be removed, and its second name is what keeps it.
  SetAge(site, "outside/private", 31 * kDay);
  std::filesystem::create_hard_link(site.Path() + "/outside/private",
                                    site.HostsPath() + "/linked.test");

  const ProgramResult dry = Expire(site, {"expire", "--dry-run", "30"});
  EXPECT_EQ(dry.exit_code, 0) << dry.error;
  EXPECT_EQ(dry.output.find("removed "), std::string::npos);
  for (const char* name : {"Hosts/old.test", "Hosts/\\visitor.0123456789abcdef0123456789abcdef",
                           "Hosts/\\add.4242", "Hosts/\\visitor.short"}) {
    EXPECT_NE(dry.output.find(std::string("would remove ") + name + "\n"), std::string::npos)
        << name << "\n"
        << dry.output;
  }
  // The four are the names looked for above; the two kept are young.test and the fresh side file.
  // The directory and the hard link are in neither number.
  EXPECT_TRUE(dry.output.ends_with("would remove 4, kept 2, failed 0\n")) << dry.output;
  EXPECT_EQ(TreeOf(site.HostsPath()).size(), files.size() + 2);  // nothing removed

  const ProgramResult run = Expire(site, {"expire", "30"});
  EXPECT_EQ(run.exit_code, 0) << run.error;
  EXPECT_TRUE(run.output.ends_with("removed 4, kept 2, failed 0\n")) << run.output;
  std::vector<std::string> left;
  for (const auto& [name, kind] : TreeOf(site.HostsPath())) left.push_back(name);
  // The order counts in this comparison: the backslash sorts before the small letters.
  EXPECT_EQ(left,
            (std::vector<std::string>{"\\new.4243", "a-directory", "linked.test", "young.test"}));
  EXPECT_EQ(std::filesystem::hard_link_count(site.Path() + "/outside/private"), 2u);
}

// A wrong command line ends with exit code 2 and the usage on standard error. The cart is 100 days
// old, so a line wrongly carried out with 1, 30 or 31 days would remove it and fail the count
// after the loop.
TEST(CartExpiry, WrongWordsAreRefusedAndTouchNothing) {
  ScratchSite site;
  site.WriteFile("Hosts/old.test", "x\r\n1\r\n1\r\n");
  SetAge(site, "Hosts/old.test", 100 * kDay);
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{},
                                             {"expire"},
                                             {"expire", "-1"},
                                             {"expire", "1x"},
                                             {"expire", "36501"},
                                             {"expire", "30", "31"},
                                             {"expire", "30", "--dry-run"},
                                             {"remove", "30"},
                                             {"--dir"},
                                             {"--dir", "Hosts"},
                                             {"--dir", "", "expire", "1"},
                                             {"expire", "--dir", "Hosts", "1"},
                                             {"--help", "expire", "1"}}) {
    const ProgramResult result = Expire(site, arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(
        result.error.starts_with("usage: kupec-carts [--dir DIR] expire [--dry-run] DAYS\n"))
        << result.error;
  }
  EXPECT_EQ(TreeOf(site.HostsPath()).size(), 1u);
}

// Help that was asked for goes to standard output with exit code 0, unlike the same usage text
// after wrong words.
TEST(CartExpiry, HelpIsTheUsageOnStandardOutput) {
  ScratchSite site;
  for (const char* word : {"--help", "-h"}) {
    const ProgramResult result = Expire(site, {word});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.output.starts_with("usage: kupec-carts [--dir DIR] expire"));
    EXPECT_NE(result.output.find("--dir DIR"), std::string::npos);
    EXPECT_EQ(result.error, "");
  }
}

// The timer runs it from anywhere on the carts' directory it names; the
// working directory's own Hosts/ is left alone.
TEST(CartExpiry, DirectoryGivenIsTheOneExpired) {
  ScratchSite site;
  ScratchSite elsewhere;
  // Both sites get the same old cart, so a run that ignored --dir would empty the wrong one and be
  // noticed.
  for (const ScratchSite* each : {&site, &elsewhere}) {
    each->WriteFile("Hosts/old.test", CartBytes({MinesEntry(1)}));
    SetAge(*each, "Hosts/old.test", 40 * kDay);
  }
  const ProgramResult run = Expire(site, {"--dir", elsewhere.HostsPath(), "expire", "30"});
  EXPECT_EQ(run.exit_code, 0) << run.error;
  // The printed name begins with the directory as it was given, where a run without --dir prints
  // Hosts/.
  EXPECT_NE(run.output.find("removed " + elsewhere.HostsPath() + "/old.test\n"), std::string::npos)
      << run.output;
  EXPECT_TRUE(TreeOf(elsewhere.HostsPath()).empty());
  EXPECT_EQ(TreeOf(site.HostsPath()).size(), 1u);

  // A directory that is not there is a failure of the run, exit code 1, not a wrong command line,
  // which gives 2.
  const ProgramResult missing = Expire(site, {"--dir", site.Path() + "/none", "expire", "30"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.error.find("kupec-carts: "), std::string::npos);
}

// Expiry running over and over while adds arrive on carts it may remove:
// every add that answered is in its cart afterwards, and a cart that a
// request has just changed is never removed.
TEST(CartExpiry, RacingAddsLosesNoEntryAndNoLiveCart) {
  for (const bool by_visitor : {false, true}) {
    SCOPED_TRACE(by_visitor ? "by visitor" : "by host");
    // A new site for each mode, so the other mode's cart cannot add to the kept count checked at
    // the end of a round.
    ScratchSite site;
    const std::string cart_name =
        by_visitor ? std::string(kVisitorCart) : "Hosts/" + std::string(kHost);
    constexpr int kRounds = 8;
    constexpr int kAdds = 6;
    int expired = 0;
    std::vector<Entry> added;
    for (int round = 0; round < kRounds; ++round) {
      // An abandoned cart, a day past the age given below.
      site.WriteFile(cart_name, CartBytes({MinesEntry(1)}));
      SetAge(site, cart_name, 2 * kDay);
      std::vector<ShopRequest> requests;
      for (int i = 0; i < kAdds; ++i) {
        // The quantities differ across all rounds: 2 to 7 in round 0, 702 to 707 in round 7. None
        // is 1, the quantity of the abandoned entry, so an add can be told from it and from the
        // adds of other rounds.
        ShopRequest add = AddRequest("Mines", std::to_string(100 * round + i + 2));
        if (by_visitor) {
          add.variables = {{"KUPEC_CARTS", "visitor"},
                           {"HTTP_COOKIE", "KupecVisitor=" + cart_name.substr(15)}};
        }
        requests.push_back(add);
      }
      std::atomic<bool> adding = true;
      std::thread expiry([&] {
        while (adding) {
          const ProgramResult result = Expire(site, {"expire", "1"});
          EXPECT_EQ(result.exit_code, 0) << result.error;
          // The summary line also starts with "removed ", even when it counts 0; the directory in
          // the searched text makes it match a removed file's line.
          if (result.output.find("removed Hosts/") != std::string::npos) ++expired;
        }
      });
      const std::vector<Answer> answers = AllAtOnce(site.Path(), requests);
      adding = false;
      // The join must come before the cart is read, so that no expiry is still running, and before
      // the assertion below, which may leave the test: destroying a thread not yet joined ends the
      // whole process. It also makes the plain counter expired fit to read here.
      expiry.join();
      std::optional<std::vector<Entry>> cart = CompleteEntries(site.ReadFile(cart_name));
      ASSERT_TRUE(cart);
      for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].status, 200) << answers[i].message;
        const Entry entry = MinesEntry(100 * round + static_cast<int>(i) + 2);
        // Exactly one: a lost add would give 0, an add written twice 2.
        EXPECT_EQ(std::count(cart->begin(), cart->end(), entry), 1);
        added.push_back(entry);
      }
      // What stays is the old entry or none, then the adds: nothing else.
      EXPECT_EQ(cart->size() - std::count(cart->begin(), cart->end(), MinesEntry(1)),
                static_cast<size_t>(kAdds));
      // The cart now is live: expiry keeps it.
      EXPECT_EQ(Expire(site, {"expire", "1"}).output, "removed 0, kept 1, failed 0\n");
    }
    // How many old carts expired depends on timing and may be none, so the number is printed and
    // not checked.
    std::printf(
        "[ figures  ] expiry racing adds (%s): %d adds, %d old carts expired meanwhile, "
        "0 entries lost\n",
        by_visitor ? "by visitor" : "by host", static_cast<int>(added.size()), expired);
  }
}

}  // namespace
}  // namespace kupec::reliability
