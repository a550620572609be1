// The cart store: file names, reading and writing cart files, and the locks
// that let simultaneous requests share one cart.
#include "shop/cart_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "tests/unit/shop_test_fixture.h"

namespace kupec::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The Host value is put after "Hosts/" unchanged: letter case, port and leading dot are kept. An
// empty value gives the bare directory, which CartExists reports as no cart. Three dots are an
// ordinary name; among names of dots only "." and ".." are refused.
TEST(CartFileName, NamesTheFileAfterTheHostValue) {
  EXPECT_EQ(CartFileName("shop.test"), "Hosts/shop.test");
  EXPECT_EQ(CartFileName("shop.test:8080"), "Hosts/shop.test:8080");
  EXPECT_EQ(CartFileName(""), "Hosts/");
  EXPECT_EQ(CartFileName("..."), "Hosts/...");
  EXPECT_EQ(CartFileName(".hidden"), "Hosts/.hidden");
  EXPECT_EQ(CartFileName("Shop.Test"), "Hosts/Shop.Test");
}

// Refusal covers names holding a slash, a backslash or a NUL byte, and the two directory entries
// "." and "..". The backslash matters because side files begin with one, so that no Host value can
// reach them.
TEST(CartFileName, RefusesNamesThatLeaveTheDirectoryOrNameNoFile) {
  // The explicit length 3 keeps the NUL inside the last name; built from the bare literal the
  // string would end after "a" and be a valid name.
  const std::string refused[] = {"a/b", "/etc/passwd", "../x", "a\\b",
                                 "\\",  ".",           "..",   std::string("a\0b", 3)};
  for (const std::string& host : refused) {
    SCOPED_TRACE(host);
    try {
      CartFileName(host);
      ADD_FAILURE() << "accepted";
    } catch (const EInvalidCartName& error) {
      EXPECT_EQ(error.Message(), "The Host value '" + host + "' cannot name a cart file");
    }
  }
}

// A cart row is three lines and counts from its first line on, so 3 lines make 1 row, 4 make 2 and
// 10 make 4. No lines at all still count as one row.
TEST(CartRowCount, CountsStartedRowsAndOneForNoLines) {
  const std::pair<int, int32_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                           {6, 2}, {7, 3}, {9, 3}, {10, 4}};
  for (const auto& [count, rows] : cases) {
    TStringList lines;
    for (int i = 0; i < count; ++i) lines.Add("x");
    EXPECT_EQ(CartRowCount(lines), rows) << count << " lines";
  }
}

using CartStore = ShopTest;

// CR LF is one line end, while a lone CR or a lone LF is one each. A line end at the end of the
// file opens no further line, so "a" and "a\r\n" load alike, yet "\r\n" holds one empty line. NUL
// and bytes above 127 pass through as content.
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
    // PrintToString writes the control bytes as escapes, so a failing case can be told from the
    // others in the trace.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    WriteCart(c.bytes);
    EXPECT_EQ(LoadCart("Hosts/shop.test").Items(), c.lines);
  }
}

// "Hosts/" is the path CartFileName gives for an empty Host value, so such a request finds no cart
// here instead of taking the directory for one.
TEST_F(CartStore, ExistsOnlyForRegularFiles) {
  WriteCart("a\r\n");
  std::filesystem::create_directory("Hosts/dir.test");
  EXPECT_TRUE(CartExists("Hosts/shop.test"));
  EXPECT_FALSE(CartExists("Hosts/dir.test"));
  EXPECT_FALSE(CartExists("Hosts/"));
  EXPECT_FALSE(CartExists("Hosts/missing.test"));
}

// Loading and updating need an existing file and fail with EFOpenError. Appending may create the
// file, so a path that cannot be opened that way, such as a directory or a name in a missing
// directory, fails with EFCreateError.
TEST_F(CartStore, OpeningFailuresNameThePath) {
  std::filesystem::create_directory("Hosts/dir.test");
  struct OpenFailure {
    std::function<void()> open;
    const char* kind;
    const char* message;
  } cases[] = {
      {[] { LoadCart("Hosts/missing.test"); }, "EFOpenError",
       "Cannot open file Hosts/missing.test"},
      {[] { LoadCart("Hosts/dir.test"); }, "EFOpenError", "Cannot open file Hosts/dir.test"},
      {[] { OpenCartForUpdate("Hosts/missing.test"); }, "EFOpenError",
       "Cannot open file Hosts/missing.test"},
      {[] { OpenCartForUpdate("Hosts/dir.test"); }, "EFOpenError",
       "Cannot open file Hosts/dir.test"},
      {[] { OpenCartForAppend("Hosts/dir.test"); }, "EFCreateError",
       "Cannot create file Hosts/dir.test"},
      {[] { OpenCartForAppend("Nowhere/shop.test"); }, "EFCreateError",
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
  // The failed opens must leave neither a cart nor a side file; only the directory made above
  // remains.
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"dir.test"});
}

// Each TLockedCart lives in its own block because its lock lasts as long as the object. Without
// the blocks the second open would wait on the lock of the first.
TEST_F(CartStore, AppendCreatesOrOpensAndNeverEmpties) {
  {
    TLockedCart cart = OpenCartForAppend("Hosts/shop.test");
    EXPECT_TRUE(cart.Created());
    const std::string entry[] = {"Mines", "10", "1500"};
    cart.AppendLines(entry);
  }
  EXPECT_EQ(ReadCart(), "Mines\r\n10\r\n1500\r\n");
  {
    TLockedCart cart = OpenCartForAppend("Hosts/shop.test");
    EXPECT_FALSE(cart.Created());
    EXPECT_EQ(cart.ReadLines().Items(), (std::vector<std::string>{"Mines", "10", "1500"}));
    const std::string entry[] = {"BSE Mk II", "1", "18000"};
    cart.AppendLines(entry);
    // Reading through the same locked cart sees its own append: three lines from before and three
    // new ones.
    EXPECT_EQ(cart.ReadLines().Count(), 6);
  }
  EXPECT_EQ(ReadCart(), "Mines\r\n10\r\n1500\r\nBSE Mk II\r\n1\r\n18000\r\n");
}

// What Restore does depends on how the cart was opened. A cart this request created disappears,
// one that existed gets its earlier bytes back, and an existing empty one stays as an empty file.
TEST_F(CartStore, RestorePutsTheFileBackAsItWasWhenLocked) {
  const std::string entry[] = {"Mines", "10", "1500"};
  {
    TLockedCart created = OpenCartForAppend("Hosts/new.test");
    created.AppendLines(entry);
    created.Restore();
  }
  EXPECT_FALSE(CartFileExists("new.test"));
  // Bare LF and no final line end are chosen on purpose: putting the cart back line by line in CR
  // LF would change these bytes and fail the comparison below.
  WriteCart("BSE\n1\n12000");
  {
    TLockedCart existing = OpenCartForAppend("Hosts/shop.test");
    existing.AppendLines(entry);
    existing.Restore();
  }
  EXPECT_EQ(ReadCart(), "BSE\n1\n12000");
  WriteCart("");
  {
    // Empty, but not this request's: it stays.
    TLockedCart existing = OpenCartForAppend("Hosts/shop.test");
    existing.Restore();
  }
  EXPECT_TRUE(CartFileExists());
}

// Reading accepts mixed line ends, but SaveCart ends each line with CR LF, the empty one included,
// so "x", "", "z" becomes x\r\n\r\nz\r\n.
TEST_F(CartStore, RewriteReplacesTheFileInCrLfAndLeavesNoSideFile) {
  WriteCart("a\nb\rc");
  {
    TLockedCart cart = OpenCartForUpdate("Hosts/shop.test");
    EXPECT_EQ(cart.ReadLines().Items(), (std::vector<std::string>{"a", "b", "c"}));
    const std::string lines[] = {"x", "", "z"};
    SaveCart(cart, lines);
  }
  EXPECT_EQ(ReadCart(), "x\r\n\r\nz\r\n");
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
}

TEST_F(CartStore, RewriteReusesASideFileLeftByAKilledRequestAndNeverServesIt) {
  WriteCart("a\r\n");
  // A side file is named by a backslash, "new." and the process number. Building the same name
  // here plants a leftover exactly where the next SaveCart of this process will write.
  const std::string own_side = "\\new." + std::to_string(getpid());
  WriteCart("stale half-written cart", own_side);
  WriteCart("another process's leftover", "\\new.1");
  // No request can address a side file as a cart...
  EXPECT_THROW(CartFileName(own_side), EInvalidCartName);
  EXPECT_THROW(CartFileName("\\new.1"), EInvalidCartName);
  {
    TLockedCart cart = OpenCartForUpdate("Hosts/shop.test");
    const std::string lines[] = {"b"};
    SaveCart(cart, lines);
  }
  // ...and the next rewrite by the same process number takes it over.
  EXPECT_EQ(ReadCart(), "b\r\n");
  // The side file of this process is gone after the rewrite, while the one with another process
  // number is left alone, since its owner might still be writing it.
  EXPECT_EQ(HostsEntries(), (std::vector<std::string>{"\\new.1", "shop.test"}));
}

TEST_F(CartStore, CartsWithTheLongestNamesCanBeCreatedAndRewritten) {
  // Side files have short names of their own, so any name the file system
  // takes for a cart leaves room for them.
  const std::string host(255, 'h');
  // 255 bytes is the usual limit for one file name on Linux. A side file named after the cart with
  // anything added would exceed it, and the rewrite would fail.
  const std::string path = "Hosts/" + host;
  {
    TLockedCart cart = OpenCartForAppend(path);
    const std::string entry[] = {"Mines", "1", "150"};
    cart.AppendLines(entry);
  }
  {
    TLockedCart cart = OpenCartForUpdate(path);
    const std::string lines[] = {"b"};
    SaveCart(cart, lines);
  }
  EXPECT_EQ(ReadCart(host), "b\r\n");
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{host});
}

// Opening a missing cart for append only prepares it; the file appears under its name when
// AppendLines has an entry to write. Created() can therefore change between opening and writing.
TEST_F(CartStore, AFirstAddNeverShowsAnEmptyCartAndYieldsToOneCreatedMeanwhile) {
  const std::string entry[] = {"Mines", "10", "1500"};
  {
    TLockedCart cart = OpenCartForAppend("Hosts/shop.test");
    // Until its entry is written the cart does not exist for anyone else.
    EXPECT_FALSE(CartFileExists());
    EXPECT_FALSE(CartExists("Hosts/shop.test"));
    // Another request creates the cart meanwhile: the entry goes to its end.
    WriteCart("BSE\r\n1\r\n12000\r\n");
    // By now the path holds another request's three lines. The append must notice this, write
    // behind them and report the cart as not created, which a caller relying on Created() has to
    // ask after the append.
    cart.AppendLines(entry);
    EXPECT_FALSE(cart.Created());
    EXPECT_EQ(cart.ReadLines().Count(), 6);
  }
  EXPECT_EQ(ReadCart(), "BSE\r\n1\r\n12000\r\nMines\r\n10\r\n1500\r\n");
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
  {
    // A first add that goes no further than opening leaves nothing behind.
    TLockedCart cart = OpenCartForAppend("Hosts/other.test");
  }
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
}

TEST_F(CartStore, DeleteRemovesTheFile) {
  WriteCart("a\r\n");
  TLockedCart cart = OpenCartForUpdate("Hosts/shop.test");
  // The first call removes the file while the lock is still held; the same object can then be
  // asked again and answers false.
  EXPECT_TRUE(DeleteCart(cart));
  EXPECT_FALSE(CartFileExists());
  EXPECT_FALSE(DeleteCart(cart));  // already gone: reported, not raised
}

// Runs body in a child process whose files may grow to limit bytes; the
// child's exit code is body's result.
int WithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
  // The limit is set in a child because a lowered hard limit cannot be raised again by an ordinary
  // process and would stay in force for the later tests.
  const pid_t child = fork();
  if (child == 0) {
    rlimit bound{limit, limit};
    // _exit leaves the child at once, without running exit handlers or flushing buffers inherited
    // from the test program.
    if (setrlimit(RLIMIT_FSIZE, &bound) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal gives 100 plus the signal number, for example 109 for signal 9,
  // which keeps it apart from the small codes the bodies return and from 90 for a failed
  // setrlimit.
  return WIFEXITED(status) ? WEXITSTATUS(status)
                           : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST_F(CartStore, ShortAppendIsTakenBackAndReported) {
  const std::string before = "Mines\r\n10\r\n1500\r\n";
  WriteCart(before);
  // The cart holds 17 bytes, so the limit is 27. The new entry needs 19 + 3 + 7 = 29 bytes, of
  // which only 10 fit, so the append breaks off in the middle of the product name.
  const int result = WithFileSizeLimit(before.size() + 10, [] {
    try {
      TLockedCart cart = OpenCartForAppend("Hosts/shop.test");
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
  // Eight bytes are too few for the 29 of the new cart, so writing the side file fails before it
  // can replace the old cart. The old one is longer than the limit but is not written to.
  const int result = WithFileSizeLimit(8, [] {
    try {
      TLockedCart cart = OpenCartForUpdate("Hosts/shop.test");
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
  // The half-written side file is removed as part of the failure, not left for the next rewrite.
  EXPECT_EQ(HostsEntries(), std::vector<std::string>{"shop.test"});
}

// Lock behaviour. Locks taken through separate opens conflict even within
// one process, so a second thread stands in for a second request. The
// threads are joined however the test body ends.

TEST_F(CartStore, LoadWaitsForAWriterAndThenReadsWhatItLeft) {
  WriteCart("old\r\n");
  std::promise<void> locked;
  std::jthread writer([&] {
    TLockedCart cart = OpenCartForUpdate("Hosts/shop.test");
    locked.set_value();
    std::this_thread::sleep_for(300ms);
    // The rewrite renames a new file over the one the reader waits on.
    const std::string lines[] = {"new"};
    // The reader is waiting on the file that this call replaces. Once it gets that lock it must go
    // back to the path, or it would return "old" from a file that no longer has a name.
    SaveCart(cart, lines);
  });
  locked.get_future().wait();
  const auto start = Clock::now();
  const TStringList lines = LoadCart("Hosts/shop.test");
  const auto waited = Clock::now() - start;
  writer.join();
  // The writer sleeps 300 ms after signalling, but the clock starts a little later, once this
  // thread has woken; 50 ms are allowed for that.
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
  // Both ways a file can vanish from under a waiting append are covered. After a rewrite the entry
  // goes behind the new lines d, e, f; after a deletion it starts a cart of its own, and none of
  // the old lines return.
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
      TLockedCart cart = OpenCartForUpdate("Hosts/shop.test");
      locked.set_value();
      std::this_thread::sleep_for(200ms);
      c.finish(cart);
    });
    // Waiting for this signal ensures that the holder has the lock before the append starts;
    // otherwise the append could go first and the results would differ.
    locked.get_future().wait();
    {
      TLockedCart cart = OpenCartForAppend("Hosts/shop.test");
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
  // An exception must not leave the test here: done would stay unset, and the reader, which is
  // joined when the body ends, would wait for it for ever.
  try {
    count = LoadCart("Hosts/shop.test").Count();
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
  EXPECT_FALSE(LoadCartIfPresent("Hosts/missing.test").has_value());
  WriteCart("a\r\n");
  // Declared outside the block so that the removal's lock is released at the closing brace, before
  // the result is fetched.
  std::future<std::optional<TStringList>> load;
  {
    TLockedCart removal = OpenCartForUpdate("Hosts/shop.test");
    load = std::async(std::launch::async, [] { return LoadCartIfPresent("Hosts/shop.test"); });
    // Whether the load is already waiting on the lock or opens the path only
    // after the deletion, it finds no cart.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(DeleteCart(removal));
  }
  const auto start = Clock::now();
  EXPECT_FALSE(load.get().has_value());
  // Finishing in under half the lock wait shows that the load saw the deletion, rather than giving
  // up on a lock it could not get.
  EXPECT_LT(Clock::now() - start, kCartLockWait / 2);
}

TEST_F(CartStore, ALockHeldTooLongFailsEachOperationWithItsError) {
  WriteCart("a\r\n");
  std::promise<void> locked;
  std::promise<void> release;
  std::jthread holder([&] {
    TLockedCart cart = OpenCartForUpdate("Hosts/shop.test");
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // The load runs in a second thread beside the append, so both waits overlap and the total stays
  // near one kCartLockWait instead of two.
  const auto start = Clock::now();
  std::future<std::string> load = std::async(std::launch::async, [] {
    try {
      LoadCart("Hosts/shop.test");
      return std::string("loaded");
    } catch (const Exception& error) {
      return std::string(error.ClassName()) + ": " + error.Message();
    }
  });
  std::string append;
  try {
    // The file exists and only its lock is refused, so the append reports EFOpenError here and not
    // the EFCreateError it gives for a path it cannot create.
    OpenCartForAppend("Hosts/shop.test");
    append = "opened";
  } catch (const Exception& error) {
    append = std::string(error.ClassName()) + ": " + error.Message();
  }
  const std::string loaded = load.get();
  const auto waited = Clock::now() - start;
  release.set_value();
  holder.join();
  EXPECT_EQ(loaded, "EFOpenError: Cannot open file Hosts/shop.test");
  EXPECT_EQ(append, "EFOpenError: Cannot open file Hosts/shop.test");
  // The lower bound shows that the operations waited before failing, with 100 ms of slack for
  // timing; the upper one leaves 3 s for a busy machine.
  EXPECT_GE(waited, kCartLockWait - 100ms);
  EXPECT_LT(waited, kCartLockWait + 3s);
  EXPECT_EQ(ReadCart(), "a\r\n");
}

}  // namespace
}  // namespace kupec::testing
