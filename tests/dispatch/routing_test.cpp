/*
 * Sends requests through dispatchers and checks which handlers run, in what order, and whether the
 * request counts as handled. A first pass goes through the items in stored order and tests enabled
 * state, method and path mask; if nothing handles the request, a default pass runs the default
 * item without those tests. Handlers report through a Handled flag, which comes in true for an
 * action and false for the hook before dispatch. The items come from a module's constant table or
 * are built by hand, and most handlers note a name for the test to compare.
 */
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "dispatch/web_dispatcher.h"
#include "gateway/cgi_response.h"
#include "platform/exceptions.h"
#include "tests/support/recording_request.h"

namespace kupec {
namespace {

using testing::RecordingRequest;
using enum TMethodType;

// A module with a table of six actions laid out as a shop's: the default
// action stored first with an empty path, four POST actions and one for any
// method. Each handler notes its name.
class TRouteModule : public TWebModule {
 public:
  // Only declared here, because its body reads kRoutes, and that table is built from this class's
  // member pointers and so has to follow the class.
  explicit TRouteModule(TComponent* owner);

  // One entry for each run, in order, so a handler that ran twice or out of turn shows in a plain
  // comparison.
  std::vector<std::string> calls;
  std::vector<const TObject*> senders;

  // These handlers leave Handled as it came in, true, so whichever of them runs settles the
  // request and ends the routing.
  void Catalog(TObject& sender, TWebRequest&, TWebResponse&, bool&) { Note("catalog", sender); }
  void Add(TObject& sender, TWebRequest&, TWebResponse&, bool&) { Note("add", sender); }
  void View(TObject& sender, TWebRequest&, TWebResponse&, bool&) { Note("view", sender); }
  void Remove(TObject& sender, TWebRequest&, TWebResponse&, bool&) { Note("remove", sender); }
  void Pay(TObject& sender, TWebRequest&, TWebResponse&, bool&) { Note("pay", sender); }
  void Done(TObject& sender, TWebRequest&, TWebResponse&, bool&) { Note("done", sender); }

 private:
  void Note(const char* name, const TObject& sender) {
    calls.emplace_back(name);
    senders.push_back(&sender);
  }
};

using Row = TActionRow<TRouteModule>;
// The order is part of the tests: they reach rows by index, with 0 the default item, 1 the "/Add"
// item and 5 the "/Done" item. CatalogItem has both an empty path and the default mark, so either
// pass can run it.
constexpr std::array<Row, 6> kRoutes = {{
    {"CatalogItem", mtAny, "", true, &TRouteModule::Catalog},
    {"AddItem", mtPost, "/Add", false, &TRouteModule::Add},
    {"ViewItem", mtPost, "/View", false, &TRouteModule::View},
    {"RemoveItem", mtPost, "/Remove", false, &TRouteModule::Remove},
    {"PayItem", mtPost, "/Pay", false, &TRouteModule::Pay},
    {"DoneItem", mtAny, "/Done", false, &TRouteModule::Done},
}};

// The name passed with the table is the one the error for an empty table reports.
TRouteModule::TRouteModule(TComponent* owner) : TWebModule(owner) {
  LoadActionTable(std::span<const Row>(kRoutes), "TRouteModule");
}

class TEmptyModule : public TWebModule {
 public:
  explicit TEmptyModule(TComponent* owner) : TWebModule(owner) {
    LoadActionTable(std::span<const TActionRow<TEmptyModule>>(), "TEmptyModule");
  }
};

// Gives the request its method (nullptr: unset) and extra path (nullptr: unset).
void Aim(RecordingRequest& request, const char* method, const char* path) {
  // nullptr leaves the variable as it is, which in a new request means unset, while "" sets it to
  // an empty value. The routing cases use both and expect the same handler for them.
  if (method) request.SetMethod(method);
  if (path) request.variables[kPathInfoVariable] = path;
}

TEST(Routing, TableLoadsInStoredOrderWithTheDefaultsOfEachItem) {
  TRouteModule module(nullptr);
  ASSERT_EQ(module.Actions().Count(), 6);
  const char* names[] = {"CatalogItem", "AddItem", "ViewItem", "RemoveItem", "PayItem", "DoneItem"};
  const char* paths[] = {"", "/Add", "/View", "/Remove", "/Pay", "/Done"};
  for (int i = 0; i < 6; ++i) {
    TWebActionItem& item = module.Actions().Items(i);
    EXPECT_EQ(item.Name(), names[i]);
    EXPECT_EQ(item.PathInfo(), paths[i]);
    EXPECT_EQ(item.Default(), i == 0);
    EXPECT_TRUE(item.Enabled());
    // Shows that the row's member function was bound to the item; an item that is merely added has
    // no handler.
    EXPECT_TRUE(static_cast<bool>(item.OnAction()));
  }
  EXPECT_EQ(module.Actions().Items(1).MethodType(), mtPost);
  EXPECT_EQ(module.Actions().Items(5).MethodType(), mtAny);
}

// For GET "/Add" the mask of AddItem fits but its method is POST, no later row fits, and the
// default pass runs the catalog. For POST "" the catalog item already fits in the first pass.
// Method names are compared without regard to letter case, so "post" reaches PayItem.
TEST(Routing, EveryWorkedRequestReachesItsHandler) {
  struct RouteCase {
    const char* method;  // nullptr: unset
    const char* path;    // nullptr: unset
    const char* handler;
  };
  const RouteCase cases[] = {
      {"GET", nullptr, "catalog"},      {"GET", "", "catalog"},
      {"POST", "", "catalog"},          {nullptr, nullptr, "catalog"},
      {"POST", "/Add", "add"},          {"GET", "/Add", "catalog"},
      {"POST", "/Nowhere", "catalog"},  {"POST", "/remove", "remove"},
      {"POST", "/REMOVE", "remove"},    {"POST", "/Remove/", "catalog"},
      {"POST", "/Remov", "catalog"},    {"POST", "Remove", "catalog"},
      {"POST", "/x/Remove", "catalog"}, {"GET", "/Done", "done"},
      {"POST", "/done", "done"},        {"OPTIONS", "/Done", "done"},
      {nullptr, "/Done", "done"},       {"OPTIONS", "/Pay", "catalog"},
      {nullptr, "/Pay", "catalog"},     {"post", "/Pay", "pay"},
      {"Post", "/View", "view"},        {"PUT", "/View", "catalog"},
      {"HEAD", "/Add", "catalog"},      {"GET", "/", "catalog"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.method ? c.method : "(unset)") << " " << (c.path ? c.path : "(unset)"));
    // A new module for each case starts with an empty list, so comparing it with a single name
    // proves that exactly one handler ran.
    TRouteModule module(nullptr);
    RecordingRequest request;
    Aim(request, c.method, c.path);
    TCGIXResponse response(request);
    EXPECT_TRUE(module.RouteRequest(request, response));
    EXPECT_EQ(module.calls, std::vector<std::string>{c.handler});
    EXPECT_EQ(module.Request(), &request);
    EXPECT_EQ(module.Response(), &response);
    // Routing itself writes nothing; the application sends afterwards.
    EXPECT_EQ(request.output, "");
  }
}

TEST(Routing, HandlerGetsItsItemAsSenderAndHandledTrue) {
  TRouteModule module(nullptr);
  RecordingRequest request;
  Aim(request, "POST", "/Add");
  TCGIXResponse response(request);
  // Starts as the opposite of the expected value, so a handler that never ran can't pass for one
  // that got true.
  bool handled_on_entry = false;
  TObject* sender = nullptr;
  TWebActionItem& add = module.Actions().Items(1);
  // Replaces the handler loaded from the table. Handled is already true on entry, so a handler
  // accepts by doing nothing and has to clear the flag to decline.
  add.SetOnAction([&](TObject& s, TWebRequest& r, TWebResponse& p, bool& handled) {
    handled_on_entry = handled;
    sender = &s;
    EXPECT_EQ(&r, &request);
    EXPECT_EQ(&p, &response);
  });
  EXPECT_TRUE(module.RouteRequest(request, response));
  EXPECT_TRUE(handled_on_entry);
  EXPECT_EQ(sender, &add);
}

// With "" the catalog item fits in the first pass and runs, declines, and is run again by the
// default pass: 2 runs. With "/" the empty mask doesn't fit, so only the default pass runs it: 1
// run. Since every run declines, the routing returns false.
TEST(Routing, PathSlashMissesTheEmptyMaskAndReachesTheDefaultPassOnly) {
  struct PassCase {
    const char* path;
    int runs;  // the default handler clears Handled, so each pass that runs it shows
  };
  const PassCase cases[] = {{"", 2}, {"/", 1}, {"/Elsewhere", 1}};
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.path);
    TRouteModule module(nullptr);
    int runs = 0;
    module.Actions().Items(0).SetOnAction(
        [&](TObject&, TWebRequest&, TWebResponse&, bool& handled) {
          ++runs;
          handled = false;
        });
    RecordingRequest request;
    Aim(request, "GET", c.path);
    TCGIXResponse response(request);
    EXPECT_FALSE(module.RouteRequest(request, response));
    EXPECT_EQ(runs, c.runs);
    EXPECT_TRUE(module.calls.empty());
  }
}

// A dispatcher with items built by hand, each noting its name when run.
class HandBuiltDispatcher {
 public:
  // Pass handles as false for an item that runs but declines. The returned reference lets the
  // caller go on to set the default mark, the enabled state or another handler.
  TWebActionItem& Add(const char* name, TMethodType method, const char* path, bool handles = true) {
    TWebActionItem& item = dispatcher.Actions().Add();
    item.SetName(name);
    item.SetMethodType(method);
    item.SetPathInfo(path);
    // The handler keeps this and the bare name pointer, so the object must stay where it is and
    // the name must outlive it; the tests pass string literals.
    item.SetOnAction([this, name, handles](TObject&, TWebRequest&, TWebResponse&, bool& handled) {
      calls.emplace_back(name);
      if (!handles) handled = false;
    });
    return item;
  }
  // The request is kept between calls, so a nullptr argument would leave the value of an earlier
  // call in place. The response is made anew each time.
  bool Route(const char* method, const char* path) {
    Aim(request, method, path);
    response = std::make_unique<TCGIXResponse>(request);
    return dispatcher.RouteRequest(request, *response);
  }
  TCustomWebDispatcher dispatcher{nullptr};
  std::vector<std::string> calls;
  RecordingRequest request;
  std::unique_ptr<TCGIXResponse> response;
};

// Position decides, not how exact a mask is: "/A*" for any method comes first and takes "/Add"
// from the item that names it in full.
TEST(Routing, FirstFittingItemInStoredOrderWins) {
  HandBuiltDispatcher d;
  d.Add("wild", mtAny, "/A*");
  d.Add("exact", mtPost, "/Add");
  d.Add("default", mtAny, "/none").SetDefault(true);
  EXPECT_TRUE(d.Route("POST", "/Add"));
  EXPECT_EQ(d.calls, std::vector<std::string>{"wild"});

  // An item that does not handle lets the pass go on to the next.
  HandBuiltDispatcher e;
  // This item fits and runs but clears Handled, so the pass moves on and both names are noted.
  e.Add("declines", mtAny, "/Add", false);
  e.Add("takes", mtPost, "/Add");
  EXPECT_TRUE(e.Route("POST", "/Add"));
  EXPECT_EQ(e.calls, (std::vector<std::string>{"declines", "takes"}));
}

TEST(Routing, DisabledItemsNeverFitInTheFirstPass) {
  HandBuiltDispatcher d;
  d.Add("off", mtAny, "/Add").SetEnabled(false);
  d.Add("on", mtAny, "/Add");
  EXPECT_TRUE(d.Route("POST", "/Add"));
  EXPECT_EQ(d.calls, std::vector<std::string>{"on"});

  // A disabled default item still runs in the default pass.
  HandBuiltDispatcher e;
  // The mask and method fit, so only the disabled state keeps this item out of the first pass. The
  // single entry noted below comes from the default pass.
  TWebActionItem& fallback = e.Add("fallback", mtAny, "/Add");
  fallback.SetDefault(true);
  fallback.SetEnabled(false);
  EXPECT_TRUE(e.Route("POST", "/Add"));
  EXPECT_EQ(e.calls, std::vector<std::string>{"fallback"});
}

// The fallback fails all three tests for HEAD "/Elsewhere": it is disabled, wants POST and has
// another path. It runs all the same, because the default mark is all that the second pass looks
// at.
TEST(Routing, DefaultPassSkipsMethodPathAndEnabledTests) {
  HandBuiltDispatcher d;
  d.Add("other", mtGet, "/Other");
  TWebActionItem& fallback = d.Add("fallback", mtPost, "/OnlyHere");
  fallback.SetDefault(true);
  fallback.SetEnabled(false);
  EXPECT_TRUE(d.Route("HEAD", "/Elsewhere"));
  EXPECT_EQ(d.calls, std::vector<std::string>{"fallback"});
}

TEST(Routing, NothingHandlesWithoutADefaultOrWithoutHandlers) {
  HandBuiltDispatcher d;
  d.Add("a", mtPost, "/A");
  // The path fits but the method doesn't, and with no default item there is nothing for a second
  // pass to run.
  EXPECT_FALSE(d.Route("GET", "/A"));
  EXPECT_TRUE(d.calls.empty());

  // A default item without a handler handles nothing.
  TCustomWebDispatcher bare(nullptr);
  TWebActionItem& item = bare.Actions().Add();
  item.SetDefault(true);
  RecordingRequest request;
  Aim(request, "GET", "");
  TCGIXResponse response(request);
  // Being the default item and being run as such isn't enough: without a handler the result is
  // false, both here and through the dispatcher.
  EXPECT_FALSE(item.TryAction(request, response, true));
  EXPECT_FALSE(bare.RouteRequest(request, response));

  TCustomWebDispatcher empty(nullptr);
  EXPECT_FALSE(empty.RouteRequest(request, response));
  EXPECT_EQ(request.output, "");
}

// The first row passes every test, and the three after it each break one: enabled state, method,
// path. In the rows run as default, the item without the default mark still fails on method and
// path, while the marked one runs although it is disabled and neither its method nor its path
// fits.
TEST(Routing, TryActionTestsEnabledMethodAndMaskUnlessRunAsDefault) {
  struct TryCase {
    bool is_default, enabled;
    TMethodType method;
    const char* request_method;
    const char* path;
    bool run_as_default;
    bool result;
  };
  const TryCase cases[] = {
      {false, true, mtPost, "POST", "/a", false, true},
      {false, false, mtPost, "POST", "/a", false, false},
      {false, true, mtGet, "POST", "/a", false, false},
      {false, true, mtPost, "POST", "/b", false, false},
      {false, true, mtAny, "OPTIONS", "/a", false, true},
      {false, true, mtHead, "head", "/A", false, true},
      {false, true, mtPut, "PUT", "/a", false, true},
      // Run as default only counts for the default item.
      {false, true, mtGet, "POST", "/b", true, false},
      {true, false, mtGet, "POST", "/b", true, true},
      {true, false, mtGet, "POST", "/b", false, false},
      {true, true, mtPost, "POST", "/a", false, true},
  };
  for (const TryCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.request_method << " " << c.path << " default " << c.is_default << " enabled "
                 << c.enabled << " as default " << c.run_as_default);
    TWebActionItems items;
    TWebActionItem& item = items.Add();
    item.SetPathInfo("/a");
    item.SetMethodType(c.method);
    item.SetEnabled(c.enabled);
    item.SetDefault(c.is_default);
    int runs = 0;
    item.SetOnAction([&](TObject&, TWebRequest&, TWebResponse&, bool&) { ++runs; });
    RecordingRequest request;
    Aim(request, c.request_method, c.path);
    TCGIXResponse response(request);
    EXPECT_EQ(item.TryAction(request, response, c.run_as_default), c.result);
    // Counting the runs tells an item that was passed over from one whose handler ran: a false
    // result must come with no run at all.
    EXPECT_EQ(runs, c.result ? 1 : 0);
  }
}

// AfterDispatch runs only when the request was handled and the response isn't sent yet. If
// BeforeDispatch sets Handled, the action is skipped but AfterDispatch still runs. If
// BeforeDispatch sends the response, neither of them runs, and the result is true although the
// flag was never set. AfterDispatch has the last word: clearing the flag there turns a handled
// request into a false result.
TEST(Routing, HooksRunBeforeAndAfterTheAction) {
  struct HookCase {
    const char* name;
    bool before_handles;  // BeforeDispatch sets Handled
    bool before_sends;    // BeforeDispatch sends the response
    bool action_sends;    // the action sends the response
    bool after_clears;    // AfterDispatch clears Handled
    const char* path;     // "/Add" fits the action, "/x" fits nothing
    std::vector<std::string> calls;
    bool result;
  };
  const HookCase cases[] = {
      {"plain", false, false, false, false, "/Add", {"before:0", "add", "after:1"}, true},
      {"before handles", true, false, false, false, "/Add", {"before:0", "after:1"}, true},
      {"before sends", false, true, false, false, "/Add", {"before:0"}, true},
      {"action sends", false, false, true, false, "/Add", {"before:0", "add"}, true},
      {"after clears", false, false, false, true, "/Add", {"before:0", "add", "after:1"}, false},
      {"nothing fits", false, false, false, false, "/x", {"before:0"}, false},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    TCustomWebDispatcher dispatcher(nullptr);
    std::vector<std::string> calls;
    TWebActionItem& add = dispatcher.Actions().Add();
    add.SetPathInfo("/Add");
    add.SetOnAction([&](TObject&, TWebRequest&, TWebResponse& response, bool&) {
      calls.emplace_back("add");
      if (c.action_sends) response.Send();
    });
    dispatcher.SetBeforeDispatch(
        [&](TObject& sender, TWebRequest&, TWebResponse& response, bool& handled) {
          EXPECT_EQ(&sender, &dispatcher);
          // The value on entry is noted before the hook changes it, so "before:0" shows that this
          // hook starts from false and must set the flag to take the request over.
          calls.push_back(std::string("before:") + (handled ? "1" : "0"));
          if (c.before_handles) handled = true;
          if (c.before_sends) response.Send();
        });
    dispatcher.SetAfterDispatch([&](TObject& sender, TWebRequest&, TWebResponse&, bool& handled) {
      EXPECT_EQ(&sender, &dispatcher);
      calls.push_back(std::string("after:") + (handled ? "1" : "0"));
      if (c.after_clears) handled = false;
    });
    RecordingRequest request;
    Aim(request, "POST", c.path);
    TCGIXResponse response(request);
    EXPECT_EQ(dispatcher.RouteRequest(request, response), c.result);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(Routing, HandlerErrorStopsRoutingAndPassesThrough) {
  HandBuiltDispatcher d;
  TWebActionItem& failing = d.Add("failing", mtAny, "/A");
  // Replaces the handler that Add installed, so this item never notes its name and the list stays
  // empty unless routing goes on past the error.
  failing.SetOnAction([](TObject&, TWebRequest&, TWebResponse&, bool&) {
    throw EConvertError("'x' is not a valid integer value");
  });
  // Both this item and the default one could take the request: the star in "/A*" may stand for
  // nothing and so fits "/A". Neither may run once a handler has thrown, and the hook after
  // dispatch may not either.
  d.Add("next", mtAny, "/A*");
  d.Add("default", mtAny, "").SetDefault(true);
  bool after = false;
  d.dispatcher.SetAfterDispatch(
      [&](TObject&, TWebRequest&, TWebResponse&, bool&) { after = true; });
  EXPECT_THROW(d.Route("POST", "/A"), EConvertError);
  EXPECT_TRUE(d.calls.empty());
  EXPECT_FALSE(after);
  EXPECT_EQ(d.request.output, "");
}

TEST(Routing, AtMostOneDefaultAndNamesUniqueIgnoringCase) {
  TWebActionItems items;
  TWebActionItem& a = items.Add();
  TWebActionItem& b = items.Add();
  a.SetDefault(true);
  // Marking a second item takes the mark away from the first, so the default pass never has two
  // candidates.
  b.SetDefault(true);
  EXPECT_FALSE(a.Default());
  EXPECT_TRUE(b.Default());
  b.SetDefault(false);
  EXPECT_FALSE(b.Default());

  a.SetName("WebActionItem1");
  b.SetName("WebActionItem2");
  // Caught by hand because the text matters too: it quotes the name as it was passed in, not the
  // spelling already stored.
  try {
    b.SetName("webactionitem1");
    ADD_FAILURE() << "no error raised";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "Duplicate action name 'webactionitem1'");
  }
  // A refused name leaves the old one in place, so the check has to come before the change.
  EXPECT_EQ(b.Name(), "WebActionItem2");
  a.SetName("WEBACTIONITEM1");  // its own name in other letters is no clash
  EXPECT_EQ(a.Name(), "WEBACTIONITEM1");
}

TEST(Routing, NewItemHasTheStatedDefaults) {
  TWebActionItems items;
  TWebActionItem& item = items.Add();
  EXPECT_FALSE(item.Default());
  EXPECT_TRUE(item.Enabled());
  EXPECT_EQ(item.MethodType(), mtAny);
  EXPECT_EQ(item.Name(), "");
  EXPECT_EQ(item.PathInfo(), "");
  EXPECT_FALSE(static_cast<bool>(item.OnAction()));
  // The empty mask matches the empty path only.
  int runs = 0;
  item.SetOnAction([&](TObject&, TWebRequest&, TWebResponse&, bool&) { ++runs; });
  // Only "" begins with the terminating zero, so it alone is expected to match, and the three
  // paths together give one run.
  for (const char* path : {"", "/", "x"}) {
    RecordingRequest request;
    Aim(request, "GET", path);
    TCGIXResponse response(request);
    EXPECT_EQ(item.TryAction(request, response, false), *path == '\0') << path;
  }
  EXPECT_EQ(runs, 1);
}

// A table of no rows counts as a missing one: the error leaves the constructor, so no module
// without actions comes into being. The message carries the name that the constructor gave with
// its table.
TEST(Routing, ModuleWithoutStoredTableCannotBeCreated) {
  try {
    TEmptyModule module(nullptr);
    ADD_FAILURE() << "no error raised";
  } catch (const EResNotFound& error) {
    EXPECT_EQ(error.Message(), "Resource TEmptyModule not found");
    EXPECT_STREQ(error.ClassName(), "EResNotFound");
  }
}

}  // namespace
}  // namespace kupec
