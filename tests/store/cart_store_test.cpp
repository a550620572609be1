// The cart store: file names, reading and writing cart files, and the locks
// that let simultaneous requests share one cart.
#include "store/cart_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/file_handle.h"
#include "store/cart_side_file.h"
#include "tests/support/cart_directory_fixture.h"

namespace kupec::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Rows are groups of three lines, counted as soon as they start: 3 lines make 1 row, and a 4th
// begins the second, so 4 and 6 both give 2 while 7 gives 3. An empty list still counts as 1, not
// 0.
TEST(CartRowCount, CountsStartedRowsAndOneForNoLines) {
  const std::pair<int, int32_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                           {6, 2}, {7, 3}, {9, 3}, {10, 4}};
  for (const auto& [count, rows] : cases) {
    TStringList lines;
    for (int i = 0; i < count; ++i) lines.Add("x");
    EXPECT_EQ(CartRowCount(lines), rows) << count << " lines";
  }
}

using CartStore = CartDirectoryTest;

// A line end closes a line rather than separating two, so "a" and "a\r\n" both load as one line
// and no empty line follows the last one. CR LF in that order is one end. The case with a zero
// byte passes explicit lengths, 6 bytes in and 4 out, because a string built from the bare literal
// would stop at the zero.
TEST_F(CartStore, SplitsLinesAtCrLfCrAndLf) {
  struct SplitCase {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},  // LF then CR: two line ends
      {"\r\n", {""}},
      {"\r\r", {"", ""}},
      {"x\r\ny\rz\nw", {"x", "y", "z", "w"}},
      {std::string("n\0l\xE8\r\n", 6), {std::string("n\0l\xE8", 4)}},
  };
  for (const SplitCase& c : cases) {
    // The trace prints the bytes escaped; raw CR and LF would garble the failure message.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    WriteCart(c.bytes);
    EXPECT_EQ(LoadCart(CartFileName("shop.test")).Items(), c.lines);
  }
}

TEST_F(CartStore, ExistsOnlyForRegularFiles) {
  WriteCart("a\r\n");
  std::filesystem::create_directory("Hosts/dir.test");
  EXPECT_TRUE(CartExists(CartFileName("shop.test")));
  EXPECT_FALSE(CartExists(CartFileName("dir.test")));
  // An empty Host value gives the path Hosts/, which is the directory itself and so no cart.
  EXPECT_FALSE(CartExists(CartFileName("")));
  EXPECT_FALSE(CartExists(CartFileName("missing.test")));
}

// The exception's class tells which operation failed. Loading and updating need a file that is
// there, so they raise EFOpenError; appending may create one, so a directory in the way or a
// missing parent directory raises EFCreateError. The messages carry the path as the store built
// it.
TEST_F(CartStore, OpeningFailuresNameThePath) {
  std::filesystem::create_directory("Hosts/dir.test");
  struct OpenFailure {
    std::function<void()> open;
    const char* kind;
    const char* message;
  } cases[] = {
      {[] { LoadCart(CartFileName("missing.test")); }, "EFOpenError",
       "Cannot open file Hosts/missing.test"},
      {[] { LoadCart(CartFileName("dir.test")); }, "EFOpenError",
       "Cannot open file Hosts/dir.test"},
      {[] { OpenCartForUpdate(CartFileName("missing.test")); }, "EFOpenError",
       "Cannot open file Hosts/missing.test"},
      {[] { OpenCartForUpdate(CartFileName("dir.test")); }, "EFOpenError",
       "Cannot open file Hosts/dir.test"},
      {[] { OpenCartForAppend(CartFileName("dir.test")); }, "EFCreateError",
       "Cannot create file Hosts/dir.test"},
      {[] { OpenCartForAppend(TCartName("Nowhere", "shop.test")); }, "EFCreateError",
       "Cannot create file Nowhere/shop.test"},
  };
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.open();
      ADD_FAILURE() << "opened";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.ClassName(), c.kind);
      EXPECT_EQ(error.Message(), c.message);
    }
  }
  // The failed appends must not leave a side file either: the directory made above is the sole
  // entry.
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"dir.test"});
}

TEST_F(CartStore, AppendCreatesOrOpensAndNeverEmpties) {
  {
    // Each opening sits in its own block because the cart stays locked as long as the object
    // lives. Without the inner scope the second opening would wait for a lock this same thread
    // holds.
    TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
    EXPECT_TRUE(cart.Created());
    const std::string entry[] = {"Mines", "10", "1500"};
    cart.AppendLines(entry);
  }
  EXPECT_EQ(ReadCart(), "Mines\r\n10\r\n1500\r\n");
  {
    TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
    EXPECT_FALSE(cart.Created());
    EXPECT_EQ(cart.ReadLines().Items(), (std::vector<std::string>{"Mines", "10", "1500"}));
    const std::string entry[] = {"BSE Mk II", "1", "18000"};
    cart.AppendLines(entry);
    // The lines are read again through the same locked cart, so the count covers what was just
    // appended: 3 old lines and 3 new ones.
    EXPECT_EQ(cart.ReadLines().Count(), 6);
  }
  EXPECT_EQ(ReadCart(), "Mines\r\n10\r\n1500\r\nBSE Mk II\r\n1\r\n18000\r\n");
}

TEST_F(CartStore, RestorePutsTheFileBackAsItWasWhenLocked) {
  const std::string entry[] = {"Mines", "10", "1500"};
  {
    TLockedCart created = OpenCartForAppend(CartFileName("new.test"));
    created.AppendLines(entry);
    // Restore on a cart this request created means no cart at all, so the file has to be gone and
    // not merely empty.
    created.Restore();
  }
  EXPECT_FALSE(CartFileExists("new.test"));
  WriteCart("BSE\n1\n12000");
  {
    TLockedCart existing = OpenCartForAppend(CartFileName("shop.test"));
    existing.AppendLines(entry);
    existing.Restore();
  }
  // The original 11 bytes come back exactly, LF line ends and missing final line end included.
  // Restore may therefore not go through a rewrite, which would turn the ends into CR LF.
  EXPECT_EQ(ReadCart(), "BSE\n1\n12000");
  WriteCart("");
  {
    // Empty, but not this request's: it stays.
    TLockedCart existing = OpenCartForAppend(CartFileName("shop.test"));
    existing.Restore();
  }
  EXPECT_TRUE(CartFileExists());
}

TEST_F(CartStore, RewriteReplacesTheFileInCrLfAndLeavesNoSideFile) {
  WriteCart("a\nb\rc");
  {
    TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
    EXPECT_EQ(cart.ReadLines().Items(), (std::vector<std::string>{"a", "b", "c"}));
    const std::string lines[] = {"x", "", "z"};
    SaveCart(cart, lines);
  }
  // The mixed line ends of the old file are gone, and the empty middle line survives as a bare CR
  // LF between x and z.
  EXPECT_EQ(ReadCart(), "x\r\n\r\nz\r\n");
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
}

// What a request killed midway leaves at its cart's side file name: an
// unlocked file, either never put in place or (a first add where the file
// system cannot rename without replacing) a second name of the cart.
TEST_F(CartStore, TheNextRequestOfTheSameKindRemovesItsCartsLeftoverAndNeverServesIt) {
  // The last argument numbers the names one cart has for one kind of side file. 0 is the first one
  // a request tries, so that is where a killed request's leftover lies.
  const std::string rewrite_side = SideFileName("shop.test", SideFileKind::kRewrite, 0);
  const std::string add_side = SideFileName("shop.test", SideFileKind::kNewCart, 0);
  const std::string other_side = SideFileName("other.test", SideFileKind::kRewrite, 0);
  // No request can address a side file as a cart.
  for (const std::string& side : {rewrite_side, add_side, other_side}) {
    EXPECT_THROW(CartFileName(side), EInvalidCartName) << side;
    EXPECT_EQ(ClassifyCartName(side), TCartNameKind::kSideFile) << side;
  }
  // The name depends on the cart, so that clearing one cart's leftover cannot hit another's, and
  // it is the same on every call, because the next request finds the leftover by working out the
  // name again.
  EXPECT_NE(rewrite_side, other_side);
  EXPECT_EQ(rewrite_side, SideFileName("shop.test", SideFileKind::kRewrite, 0));

  const auto rewrite = [] {
    TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
    const std::string lines[] = {"b"};
    SaveCart(cart, lines);
  };
  const auto first_add = [] {
    TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
    EXPECT_TRUE(cart.Created());
    const std::string lines[] = {"new"};
    cart.AppendLines(lines);
  };
  const auto add = [] {
    TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
    EXPECT_FALSE(cart.Created());
    const std::string lines[] = {"more"};
    cart.AppendLines(lines);
  };
  // A deletion writes no side file of its own, yet it has to clear the cart's leftovers too;
  // otherwise a half-written or second copy would outlive the cart.
  const auto removal = [] {
    TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
    EXPECT_TRUE(DeleteCart(cart));
  };
  struct LeftoverCase {
    const char* what;
    std::string cart;  // empty: none
    std::string leftover;
    // When true, the leftover is a hard link to the cart's own file instead of a separate file
    // with stale content. Removing it must take away the name and leave the cart's bytes alone.
    bool linked_to_cart;
    std::function<void()> next_request;
    std::string cart_after;  // empty: none
  } cases[] = {
      {"rewrite", "a\r\n", rewrite_side, false, rewrite, "b\r\n"},
      {"deletion after a killed rewrite", "a\r\n", rewrite_side, false, removal, ""},
      {"first add", "", add_side, false, first_add, "new\r\n"},
      {"add after a first add killed between link and unlink", "a\r\n", add_side, true, add,
       "a\r\nmore\r\n"},
      {"deletion after a first add killed between link and unlink", "a\r\n", add_side, true,
       removal, ""},
  };
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("Hosts");
    std::filesystem::create_directory("Hosts");
    if (!c.cart.empty()) WriteCart(c.cart);
    if (c.linked_to_cart) {
      std::filesystem::create_hard_link("Hosts/shop.test", "Hosts/" + c.leftover);
    } else {
      WriteCart("stale half-written cart\r\n", c.leftover);
    }
    // This file belongs to a different cart and must come through each case untouched. It is also
    // the reason the expected listing below starts with one entry even after a deletion.
    WriteCart("another cart's leftover", other_side);
    c.next_request();
    // ReadCart reports existence separately, since a missing cart and an empty one both read as an
    // empty string.
    bool exists = false;
    const std::string cart = ReadCart("shop.test", &exists);
    EXPECT_EQ(exists, !c.cart_after.empty());
    EXPECT_EQ(cart, c.cart_after);
    std::vector<std::string> expected = {other_side};
    if (exists) expected.push_back("shop.test");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(HostsEntries(), expected);
    EXPECT_EQ(std::filesystem::hard_link_count("Hosts/" + other_side), 1u);
  }
}

// Whatever is planted at a side file's name is never written, followed or
// removed: the request takes the next name and goes through.
TEST_F(CartStore, FilesPlantedAtSideFileNamesAreLeftAlone) {
  std::filesystem::create_directory("outside");
  // A link's relative target is resolved from the directory holding the link, so it needs the ../
  // to get from Hosts/ to outside/.
  const auto plant_symlink = [](const std::string& name) {
    std::ofstream("outside/target") << "outside";
    std::filesystem::create_symlink("../outside/target", "Hosts/" + name);
  };
  // This plant is a regular, unlocked file, just like a real leftover. What sets it apart is its
  // second name, other.test, which is not the cart being written; removing or overwriting it would
  // be wrong.
  const auto plant_hard_link = [](const std::string& name) {
    WriteCart("other cart\r\n", "other.test");
    std::filesystem::create_hard_link("Hosts/other.test", "Hosts/" + name);
  };
  // Opening a pipe that has no process at its other end can block, so a store that opened this
  // name carelessly would hang the test instead of failing it.
  const auto plant_pipe = [](const std::string& name) {
    ASSERT_EQ(::mkfifo(("Hosts/" + name).c_str(), 0644), 0);
  };
  const auto plant_directory = [](const std::string& name) {
    std::filesystem::create_directory("Hosts/" + name);
  };
  struct Plant {
    const char* what;
    std::function<void(const std::string&)> plant;
  } plants[] = {{"symbolic link to a file outside", plant_symlink},
                {"hard link to another cart", plant_hard_link},
                {"named pipe", plant_pipe},
                {"directory", plant_directory}};
  for (const Plant& p : plants) {
    for (const SideFileKind kind : {SideFileKind::kNewCart, SideFileKind::kRewrite}) {
      SCOPED_TRACE(std::string(p.what) + (kind == SideFileKind::kNewCart ? ", add" : ", rewrite"));
      std::filesystem::remove_all("Hosts");
      std::filesystem::create_directory("Hosts");
      const std::string planted = SideFileName("shop.test", kind, 0);
      p.plant(planted);
      // symlink_status looks at the name itself and does not follow a link, so a symbolic link
      // replaced by a regular file would show up as a changed type.
      const auto before = std::filesystem::symlink_status("Hosts/" + planted).type();
      if (kind == SideFileKind::kRewrite) {
        WriteCart("a\r\nb\r\n");
        TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
        const std::string lines[] = {"b"};
        SaveCart(cart, lines);
      } else {
        TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
        const std::string lines[] = {"b"};
        cart.AppendLines(lines);
      }
      EXPECT_EQ(ReadCart(), "b\r\n");
      EXPECT_EQ(std::filesystem::symlink_status("Hosts/" + planted).type(), before);
      if (std::filesystem::exists("outside/target")) {
        std::ifstream target("outside/target");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "outside");
      }
      if (std::filesystem::exists("Hosts/other.test")) {
        EXPECT_EQ(ReadCart("other.test"), "other cart\r\n");
      }
      // One name means the finished cart was not left linked to the side file it was written in,
      // nor to the planted file.
      EXPECT_EQ(std::filesystem::hard_link_count("Hosts/shop.test"), 1u);
      // Nothing but the cart and what was planted.
      for (const std::string& name : HostsEntries()) {
        EXPECT_TRUE(name == "shop.test" || name == planted || name == "other.test") << name;
      }
    }
  }
}

// A cart's file has one name, or, left by a first add killed between its
// link and its unlink, a second one at its own side file's name. A file
// with a name anywhere else is some other file: refused as a link is.
TEST_F(CartStore, ASecondNameOfItsOwnIsACartAnyOtherNameMakesItNone) {
  const std::string own_side = "Hosts/" + SideFileName("shop.test", SideFileKind::kNewCart, 0);
  const std::string cart = "Mines\r\n1\r\n150\r\n";
  WriteCart(cart);
  // The file now has two names, shop.test and its own side file's, and both are accounted for, so
  // existence check, load and update accept it.
  std::filesystem::create_hard_link("Hosts/shop.test", own_side);
  EXPECT_TRUE(CartExists(CartFileName("shop.test")));
  EXPECT_EQ(LoadCart(CartFileName("shop.test")).Count(), 3);
  { TLockedCart update = OpenCartForUpdate(CartFileName("shop.test")); }

  std::filesystem::create_directory("outside");
  // A third name outside brings the link count to 3 while the store can still account for just
  // two, and from here on the same file is refused.
  std::filesystem::create_hard_link("Hosts/shop.test", "outside/private");
  struct Refusal {
    const char* what;
    std::function<void()> use;
    const char* kind;
    const char* message;
  } refusals[] = {
      {"load", [] { LoadCart(CartFileName("shop.test")); }, "EFOpenError",
       "Cannot open file Hosts/shop.test"},
      {"load if present", [] { LoadCartIfPresent(CartFileName("shop.test")); }, "EFOpenError",
       "Cannot open file Hosts/shop.test"},
      {"update", [] { OpenCartForUpdate(CartFileName("shop.test")); }, "EFOpenError",
       "Cannot open file Hosts/shop.test"},
      {"append", [] { OpenCartForAppend(CartFileName("shop.test")); }, "EFCreateError",
       "Cannot create file Hosts/shop.test"},
      {"expiry", [] { RemoveCartUnchangedSince(CartFileName("shop.test"), INT64_MAX); },
       "EFOpenError", "Cannot open file Hosts/shop.test"},
  };
  EXPECT_FALSE(CartExists(CartFileName("shop.test")));
  // Each way of using the cart has to refuse, with the error kind that operation uses for a file
  // it cannot open. The expiry case passes the largest possible cutoff, so its refusal cannot come
  // from the cart being too young.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    try {
      r.use();
      ADD_FAILURE() << "served";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.ClassName(), r.kind);
      EXPECT_EQ(error.Message(), r.message);
    }
  }
  EXPECT_EQ(ReadCart(), cart);
  // The three names are shop.test, the side file's and outside/private. None was unlinked, neither
  // by the refusals nor by the update opened and dropped earlier without saving.
  EXPECT_EQ(std::filesystem::hard_link_count("outside/private"), 3u);
}

TEST_F(CartStore, AFirstAddWaitsForTheRequestHoldingItsSideFileAndJoinsItsCart) {
  // Another first add holds the side file: it was there first.
  const std::string side = "Hosts/" + SideFileName("shop.test", SideFileKind::kNewCart, 0);
  TFileHandle held(::open(side.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
  ASSERT_TRUE(held.IsOpen());
  // A deadline of now means the lock is taken if it is free at once and not waited for.
  ASSERT_TRUE(LockCartFile(held.Get(), CartLockKind::kExclusive, Clock::now()));
  const auto start = Clock::now();
  std::future<bool> added = std::async(std::launch::async, [] {
    TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
    const std::string lines[] = {"second"};
    cart.AppendLines(lines);
    return cart.Created();
  });
  std::this_thread::sleep_for(300ms);
  // The holder puts its cart in place and lets go.
  ASSERT_EQ(::write(held.Get(), "first\r\n", 7), 7);
  // The order matters. The content is written before the rename, so the cart does not appear
  // empty, and the lock is released after it, so the waiting request finds the cart in place and
  // not an abandoned side file it could clear away. The lock belongs to the open file and stays
  // with it through the rename.
  ASSERT_EQ(::rename(side.c_str(), "Hosts/shop.test"), 0);
  held.Close();
  EXPECT_FALSE(added.get());
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(ReadCart(), "first\r\nsecond\r\n");
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
}

TEST_F(CartStore, CartsWithTheLongestNamesCanBeCreatedAndRewritten) {
  // Side files have short names of their own, so any name the file system
  // takes for a cart leaves room for them.
  const std::string host(255, 'h');
  const TCartName cart_name = CartFileName(host);
  {
    TLockedCart cart = OpenCartForAppend(cart_name);
    const std::string entry[] = {"Mines", "1", "150"};
    cart.AppendLines(entry);
  }
  {
    TLockedCart cart = OpenCartForUpdate(cart_name);
    const std::string lines[] = {"b"};
    SaveCart(cart, lines);
  }
  EXPECT_EQ(ReadCart(host), "b\r\n");
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{host});
}

TEST_F(CartStore, AFirstAddNeverShowsAnEmptyCartAndYieldsToOneCreatedMeanwhile) {
  const std::string entry[] = {"Mines", "10", "1500"};
  {
    TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
    // Until its entry is written the cart does not exist for anyone else.
    EXPECT_FALSE(CartFileExists());
    EXPECT_FALSE(CartExists(CartFileName("shop.test")));
    // Another request creates the cart meanwhile: the entry goes to its end.
    WriteCart("BSE\r\n1\r\n12000\r\n");
    // The new cart is put in place here, not at opening, and this is where the request learns that
    // another came first. Created can change from true to false in this call, so its answer is
    // settled once the lines are appended.
    cart.AppendLines(entry);
    EXPECT_FALSE(cart.Created());
    EXPECT_EQ(cart.ReadLines().Count(), 6);
  }
  EXPECT_EQ(ReadCart(), "BSE\r\n1\r\n12000\r\nMines\r\n10\r\n1500\r\n");
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
  {
    // A first add that goes no further than opening leaves nothing behind.
    TLockedCart cart = OpenCartForAppend(CartFileName("other.test"));
  }
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
}

TEST_F(CartStore, DeleteRemovesTheFile) {
  WriteCart("a\r\n");
  TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
  EXPECT_TRUE(DeleteCart(cart));
  EXPECT_FALSE(CartFileExists());
  EXPECT_FALSE(DeleteCart(cart));  // already gone: reported, not raised
}

// Runs body in a child process whose files may grow to limit bytes; the
// child's exit code is body's result.
int WithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
  const pid_t child = fork();
  // The limit is set in a child because lowering the hard limit cannot be undone by an ordinary
  // process and would spoil the tests that follow. _exit leaves without running the parent's exit
  // handlers or flushing its copied output buffers a second time.
  if (child == 0) {
    rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &bound) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A normal end gives the body's own code, or 90 if the limit could not be set. A death by signal
  // is shifted by 100 to keep it apart: SIGXFSZ, raised for writing past the limit, is 25 on
  // common Linux systems and would show as 125.
  return WIFEXITED(status) ? WEXITSTATUS(status)
                           : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST_F(CartStore, ShortAppendIsTakenBackAndReported) {
  const std::string before = "Mines\r\n10\r\n1500\r\n";
  WriteCart(before);
  // The cart has 17 bytes, so the limit is 27. The entry needs 29 (19, 3 and 7 with line ends), of
  // which 10 fit. The append has to cut those off again, or the cart would end in half a product
  // name. Body codes: 0 is the expected error, 1 no error, 2 another message, 3 another exception.
  const int result = WithFileSizeLimit(before.size() + 10, [] {
    try {
      TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
      const std::string entry[] = {"Gun Coolant Mk IV", "1", "48000"};
      cart.AppendLines(entry);
      return 1;
    } catch (const EWriteError& error) {
      return error.Message() == "Stream write error" ? 0 : 2;
    } catch (...) {
      return 3;
    }
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadCart(), before);
}

TEST_F(CartStore, ShortRewriteKeepsTheOldCart) {
  const std::string before = "Mines\r\n10\r\n1500\r\n";
  WriteCart(before);
  // Here the limit of 8 bytes stops the new content while it is still in the side file. The old
  // cart is to be replaced only after a complete write, so it keeps its 17 bytes, and the
  // unfinished side file is removed.
  const int result = WithFileSizeLimit(8, [] {
    try {
      TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
      const std::string lines[] = {"Gun Coolant Mk IV", "1", "48000"};
      SaveCart(cart, lines);
      return 1;
    } catch (const EWriteError& error) {
      return error.Message() == "Stream write error" ? 0 : 2;
    } catch (...) {
      return 3;
    }
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadCart(), before);
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
}

// Lock behaviour. Locks taken through separate opens conflict even within
// one process, so a second thread stands in for a second request. The
// threads are joined however the test body ends.

TEST_F(CartStore, LoadWaitsForAWriterAndThenReadsWhatItLeft) {
  WriteCart("old\r\n");
  std::promise<void> locked;
  std::jthread writer([&] {
    TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
    locked.set_value();
    std::this_thread::sleep_for(300ms);
    // The rewrite renames a new file over the one the reader waits on.
    const std::string lines[] = {"new"};
    // The reader's lock request is on the old file, which no longer has the name once this rename
    // is done. After getting the lock it has to check that the path still leads to the file it
    // opened and start over if not; otherwise it would return "old".
    SaveCart(cart, lines);
  });
  locked.get_future().wait();
  const auto start = Clock::now();
  const TStringList lines = LoadCart(CartFileName("shop.test"));
  const auto waited = Clock::now() - start;
  writer.join();
  // The clock starts a little after the writer's pause does, so the bound is 50 ms below the 300
  // ms pause.
  EXPECT_GE(waited, 250ms);
  EXPECT_EQ(lines.Items(), std::vector<std::string>{"new"});
}

TEST_F(CartStore, AppendWaitingOnARewriteOrADeletionLandsInWhatTheyLeave) {
  struct WaitingAppendCase {
    const char* what;
    std::string cart;
    std::function<void(TLockedCart&)> finish;  // what the holder does after a pause
    bool created;                              // the append makes a new cart
    std::string result;
  };
  const WaitingAppendCase cases[] = {
      {"rewrite", "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n",
       [](TLockedCart& cart) {
         const std::string lines[] = {"d", "e", "f"};
         SaveCart(cart, lines);
       },
       false, "d\r\ne\r\nf\r\ng\r\nh\r\ni\r\n"},
      {"deletion", "a\r\nb\r\nc\r\n", [](TLockedCart& cart) { EXPECT_TRUE(DeleteCart(cart)); },
       true, "g\r\nh\r\ni\r\n"},
  };
  for (const WaitingAppendCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteCart(c.cart);
    std::promise<void> locked;
    std::jthread holder([&] {
      TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
      locked.set_value();
      std::this_thread::sleep_for(200ms);
      c.finish(cart);
    });
    locked.get_future().wait();
    {
      TLockedCart cart = OpenCartForAppend(CartFileName("shop.test"));
      // After the rewrite the append joins the existing cart. After the deletion it must make a
      // new one, since writing to the file it had waited on would put the entry into a file
      // without a name, and it would be lost.
      EXPECT_EQ(cart.Created(), c.created);
      const std::string entry[] = {"g", "h", "i"};
      cart.AppendLines(entry);
    }
    holder.join();
    EXPECT_EQ(ReadCart(), c.result);
  }
}

TEST_F(CartStore, LoadsShareTheLock) {
  WriteCart("a\r\n");
  std::promise<void> loaded;
  std::promise<void> done;
  std::jthread reader([&] {
    // Hold a shared lock the way a load does, through a second load below.
    TFileHandle file(::open("Hosts/shop.test", O_RDONLY));
    ASSERT_TRUE(LockCartFile(file.Get(), CartLockKind::kShared, Clock::now()));
    loaded.set_value();
    done.get_future().wait();
  });
  loaded.get_future().wait();
  const auto start = Clock::now();
  int count = -1;
  // Nothing may escape before done is set below: the reader thread waits for it, and joining that
  // thread while unwinding would hang.
  try {
    count = LoadCart(CartFileName("shop.test")).Count();
  } catch (const Exception& error) {
    ADD_FAILURE() << error.ClassName() << ": " << error.Message();
  }
  const auto waited = Clock::now() - start;
  done.set_value();
  reader.join();
  EXPECT_EQ(count, 1);
  EXPECT_LT(waited, 1s);
}

TEST_F(CartStore, AMissingCartOrOneDeletedWhileALoadWaitsIsNoCart) {
  EXPECT_FALSE(LoadCartIfPresent(CartFileName("missing.test")).has_value());
  WriteCart("a\r\n");
  std::future<std::optional<TStringList>> load;
  {
    // The removal holds the lock until the end of this block, after the deletion, so a load
    // already waiting gets its lock on a file that has lost its name. It has to report no cart
    // rather than the old line.
    TLockedCart removal = OpenCartForUpdate(CartFileName("shop.test"));
    load =
        std::async(std::launch::async, [] { return LoadCartIfPresent(CartFileName("shop.test")); });
    // Whether the load is already waiting on the lock or opens the path only
    // after the deletion, it finds no cart.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(DeleteCart(removal));
  }
  const auto start = Clock::now();
  EXPECT_FALSE(load.get().has_value());
  // Well under the full lock wait, so the load was woken by the release and did not run into its
  // timeout.
  EXPECT_LT(Clock::now() - start, kCartLockWait / 2);
}

// The view's load, which looks nothing up first, finds a cart exactly where
// CartExists does, and the lines where it does.
TEST_F(CartStore, ALoadThatMayFindNoCartAgreesWithCartExists) {
  WriteCart("Mines\r\n1\r\n150\r\n");
  std::filesystem::create_directory("Hosts/dir.test");
  std::filesystem::create_symlink("shop.test", "Hosts/link.test");
  ASSERT_EQ(::mkfifo("Hosts/fifo.test", 0644), 0);
  std::filesystem::create_directory("outside");
  // Three lines, so that reading this file by mistake through planted.test would give 3 instead of
  // -1.
  std::ofstream("outside/private") << "a\r\nb\r\nc\r\n";
  std::filesystem::create_hard_link("outside/private", "Hosts/planted.test");
  std::ofstream("Hosts/own.test") << "x\r\n";
  std::filesystem::create_hard_link("Hosts/own.test",
                                    "Hosts/" + SideFileName("own.test", SideFileKind::kNewCart, 0));
  const struct {
    const char* what;
    TCartName cart;
    int lines;  // -1: no cart
  } cases[] = {
      {"a cart", CartFileName("shop.test"), 3},
      {"a second name of its own", CartFileName("own.test"), 1},
      {"nothing at the name", CartFileName("missing.test"), -1},
      {"a directory", CartFileName("dir.test"), -1},
      {"a symbolic link to a cart", CartFileName("link.test"), -1},
      {"a named pipe", CartFileName("fifo.test"), -1},
      {"a second name of a file outside", CartFileName("planted.test"), -1},
      {"the directory itself", CartFileName(""), -1},
      {"in a Hosts that is a file", TCartName("outside/private", "shop.test"), -1},
      {"in a Hosts that is missing", TCartName("missing", "shop.test"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // LoadCartIfExists answers with no value for whatever CartExists denies, including the file
    // with a name outside, where LoadCartIfPresent raises EFOpenError.
    const std::optional<TStringList> lines = LoadCartIfExists(c.cart);
    EXPECT_EQ(lines.has_value(), CartExists(c.cart));
    EXPECT_EQ(lines ? lines->Count() : -1, c.lines);
  }
}

// A planted second name of a file that some other program holds locked is
// refused at once, never waited for.
TEST_F(CartStore, APlantedLinkNeverWaitsOnAnotherProgramsLock) {
  std::filesystem::create_directory("outside");
  std::ofstream("outside/private") << "a\r\n";
  std::filesystem::create_hard_link("outside/private", "Hosts/shop.test");
  const int other = ::open("outside/private", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // The lock sits on the file, not on the name, so anyone locking Hosts/shop.test would wait here.
  // Refusing at once means the names are checked before the lock is asked for.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  // What each use makes of it: the error's kind, or "no cart".
  const auto outcome = [](const std::function<void()>& use) -> std::string {
    try {
      use();
      return "served";
    } catch (const Exception& error) {
      return error.ClassName();
    }
  };
  const struct {
    const char* what;
    std::function<void()> use;
    const char* outcome;
  } uses[] = {
      {"load", [] { LoadCart(CartFileName("shop.test")); }, "EFOpenError"},
      {"load if it exists",
       [] {
         // An empty result is turned into an exception so that all four uses can be compared by
         // error class in one table.
         if (!LoadCartIfExists(CartFileName("shop.test"))) throw EInOutError("no cart");
       },
       "EInOutError"},
      {"update", [] { OpenCartForUpdate(CartFileName("shop.test")); }, "EFOpenError"},
      {"append", [] { OpenCartForAppend(CartFileName("shop.test")); }, "EFCreateError"},
  };
  for (const auto& u : uses) {
    SCOPED_TRACE(u.what);
    const auto start = Clock::now();
    EXPECT_EQ(outcome(u.use), u.outcome);
    EXPECT_LT(Clock::now() - start, kCartLockWait / 5);
  }
  ::close(other);
  EXPECT_EQ(ReadCart(), "a\r\n");
}

TEST_F(CartStore, ALockHeldTooLongFailsEachOperationWithItsError) {
  WriteCart("a\r\n");
  std::promise<void> locked;
  std::promise<void> release;
  std::jthread holder([&] {
    TLockedCart cart = OpenCartForUpdate(CartFileName("shop.test"));
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  const auto start = Clock::now();
  // The load runs beside the append so that both time out over the same stretch. One after the
  // other they would take two lock waits and could break the upper bound below.
  std::future<std::string> load = std::async(std::launch::async, [] {
    try {
      LoadCart(CartFileName("shop.test"));
      return std::string("loaded");
    } catch (const Exception& error) {
      return std::string(error.ClassName()) + ": " + error.Message();
    }
  });
  std::string append;
  try {
    OpenCartForAppend(CartFileName("shop.test"));
    append = "opened";
  } catch (const Exception& error) {
    append = std::string(error.ClassName()) + ": " + error.Message();
  }
  const std::string loaded = load.get();
  const auto waited = Clock::now() - start;
  release.set_value();
  holder.join();
  EXPECT_EQ(loaded, "EFOpenError: Cannot open file Hosts/shop.test");
  // Unlike the append's other failures this one is EFOpenError: the cart is there and its lock
  // could not be had, so nothing was being created.
  EXPECT_EQ(append, "EFOpenError: Cannot open file Hosts/shop.test");
  EXPECT_GE(waited, kCartLockWait - 100ms);
  EXPECT_LT(waited, kCartLockWait + 3s);
  EXPECT_EQ(ReadCart(), "a\r\n");
}

}  // namespace
}  // namespace kupec::testing
