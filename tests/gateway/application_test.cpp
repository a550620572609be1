/*
 * Exercises the gateway application from its module pool up to the program's main block. Pool
 * tests activate and release modules directly. Request tests hand HandleRequest a recording
 * request. Run tests swap the process's standard streams and CGI variables and compare the exact
 * bytes written. The module classes report to global counters and take their actions from a global
 * hook, so a test sets the hook before the application creates a module. These globals, like the
 * real descriptors, are shared by the whole process, so the tests cannot run in parallel threads.
 */
#include "gateway/application.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch/web_dispatcher.h"
#include "gateway/cgi_front_end.h"
#include "gateway/cgi_request.h"
#include "gateway/cgi_response.h"
#include "platform/exceptions.h"
#include "tests/support/error_answer.h"
#include "tests/support/recording_request.h"
#include "tests/support/standard_streams.h"

namespace kupec {
namespace {

using testing::ExpectedErrorAnswer;
using testing::RecordingRequest;
using testing::ScopedCgiEnvironment;
using testing::StandardInputFeed;
using testing::StandardOutputCapture;

// What the module classes below report; reset by the fixture.
int g_created = 0;
int g_destroyed = 0;
// Gives each new dispatcher module its actions.
std::function<void(TCustomWebDispatcher&)> g_configure;

// The hook runs once, in the constructor. A module that returns from the idle pool keeps the
// actions it was built with, so changing g_configure affects only modules created afterwards.
class TTestModule : public TCustomWebDispatcher {
 public:
  explicit TTestModule(TComponent* owner) : TCustomWebDispatcher(owner) {
    ++g_created;
    if (g_configure) g_configure(*this);
  }
  ~TTestModule() override { ++g_destroyed; }
};

// A module that is no dispatcher and owns none.
class TPlainModule : public TDataModule {
 public:
  explicit TPlainModule(TComponent* owner) : TDataModule(owner) { ++g_created; }
  ~TPlainModule() override { ++g_destroyed; }
};

// A module that owns a plain component and then two dispatchers.
class TOwningModule : public TDataModule {
 public:
  // The plain component is created first so that a search for a dispatcher has to check types:
  // taking the first owned component would pick the wrong one. The two pointers refer to
  // components this module owns and are valid only as long as it lives.
  explicit TOwningModule(TComponent* owner) : TDataModule(owner) {
    ++g_created;
    CreateOwned<TComponent>();
    first = &CreateOwned<TCustomWebDispatcher>();
    second = &CreateOwned<TCustomWebDispatcher>();
  }
  ~TOwningModule() override { ++g_destroyed; }
  TCustomWebDispatcher* first;
  TCustomWebDispatcher* second;
};

// Each instantiation is an ordinary function with the same signature, so its address can stand in
// a class record whatever module type it builds. The result is held as a TDataModule; the virtual
// destructor still reaches the derived one, which the destruction counter depends on.
template <class Module>
std::unique_ptr<TDataModule> CreateModule(TComponent* owner) {
  return std::make_unique<Module>(owner);
}

const TDataModuleClass kTestModuleClass = {"TTestModule", &CreateModule<TTestModule>};
const TDataModuleClass kPlainModuleClass = {"TPlainModule", &CreateModule<TPlainModule>};
const TDataModuleClass kOwningModuleClass = {"TOwningModule", &CreateModule<TOwningModule>};

// One action, the default, that answers every request with the handler.
void AnswerWith(THTTPMethodEvent handler) {
  // The handler is captured by copy because the hook runs later, when the application creates its
  // module, and by then the parameter of AnswerWith is gone.
  g_configure = [handler](TCustomWebDispatcher& dispatcher) {
    TWebActionItem& item = dispatcher.Actions().Add();
    item.SetName("Everything");
    // A default action needs no matching path, which is why RunTest can use an arbitrary
    // PATH_INFO. Handlers that leave their bool parameter alone count as having handled the
    // request; the unhandled cases set it to false explicitly.
    item.SetDefault(true);
    item.SetOnAction(handler);
  };
}

// Compares the reported class name exactly, so an error of a derived class fails the check even
// though the catch clause accepts it. Something that is not an Exception is not caught here and
// fails the test as an escaped exception.
void ExpectMessage(const std::function<void()>& action, const char* class_name,
                   const char* message) {
  try {
    action();
    ADD_FAILURE() << "no error raised";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.ClassName(), class_name);
    EXPECT_EQ(error.Message(), message);
  }
}

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() {
    // Googletest builds a new fixture for each test but the globals outlive it, so without this
    // reset the counts would carry over from the test before.
    g_created = g_destroyed = 0;
    g_configure = nullptr;
  }
  // Some handlers capture locals of the test body by reference, as the failure table test does
  // with its current case. Dropping the hook here keeps a dangling capture from lasting beyond the
  // test.
  ~ApplicationTest() override { g_configure = nullptr; }
  // As a fixture member it outlives the applications, which are locals of the test bodies and
  // refer to it.
  TCGIFrontEnd cgi_;
};

TEST_F(ApplicationTest, StartsWithItsDefaultsAndOwnsTheModulesItCreates) {
  TCGIXApplication application(cgi_);
  EXPECT_EQ(application.ModuleLimit, 32);
  EXPECT_TRUE(application.CacheModules);
  application.RegisterModuleClass(kTestModuleClass);
  EXPECT_EQ(g_created, 0);  // modules come only when a request needs one
  TDataModule* module = application.ActivateModule();
  ASSERT_NE(module, nullptr);
  EXPECT_NE(dynamic_cast<TTestModule*>(module), nullptr);
  EXPECT_EQ(module->Owner(), &application);
  EXPECT_EQ(application.ActiveModuleCount(), 1u);
  EXPECT_EQ(application.IdleModuleCount(), 0u);
}

// The idle pool is a queue: a goes back before b, so the next activation yields a and the one
// after it b. A stack would give b first. The counters show that reuse neither builds nor destroys
// a module.
TEST_F(ApplicationTest, ReleasedModulesAreReusedFirstReleasedFirst) {
  TCGIXApplication application(cgi_);
  application.RegisterModuleClass(kTestModuleClass);
  TDataModule* a = application.ActivateModule();
  TDataModule* b = application.ActivateModule();
  EXPECT_NE(a, b);
  application.ReleaseModule(a);
  application.ReleaseModule(b);
  EXPECT_EQ(application.ActiveModuleCount(), 0u);
  EXPECT_EQ(application.IdleModuleCount(), 2u);
  EXPECT_EQ(application.ActivateModule(), a);
  EXPECT_EQ(application.ActivateModule(), b);
  EXPECT_EQ(g_created, 2);
  EXPECT_EQ(g_destroyed, 0);
}

TEST_F(ApplicationTest, ModuleLimitRefusesOneModuleTooMany) {
  struct LimitCase {
    int limit;
    int allowed;  // modules that may be active at once; -1: no limit
  };
  // Zero and negative limits both mean no limit. Those rows try 40 activations, more than the
  // default of 32, so they would fail if the default still applied.
  const LimitCase cases[] = {{1, 1}, {2, 2}, {32, 32}, {0, -1}, {-1, -1}};
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.limit);
    TCGIXApplication application(cgi_);
    application.RegisterModuleClass(kTestModuleClass);
    application.ModuleLimit = c.limit;
    const int tries = c.allowed < 0 ? 40 : c.allowed;
    std::vector<TDataModule*> modules;
    for (int i = 0; i < tries; ++i) modules.push_back(application.ActivateModule());
    EXPECT_EQ(application.ActiveModuleCount(), static_cast<size_t>(tries));
    if (c.allowed < 0) continue;
    ExpectMessage([&] { application.ActivateModule(); }, "Exception",
                  "Maximum number of concurrent connections exceeded.  Please try again later");
    // The refused activation must not be counted. With limit 2, two activations succeed, the third
    // raises, and the count is still 2, so releasing one module is enough to make room.
    EXPECT_EQ(application.ActiveModuleCount(), static_cast<size_t>(c.allowed));
    // Once one is released the next activation succeeds again, with it.
    application.ReleaseModule(modules.back());
    EXPECT_EQ(application.ActivateModule(), modules.back());
  }
}

TEST_F(ApplicationTest, DefaultLimitIs32) {
  TCGIXApplication application(cgi_);
  application.RegisterModuleClass(kTestModuleClass);
  std::vector<TDataModule*> modules;
  for (int i = 0; i < 32; ++i) modules.push_back(application.ActivateModule());
  ExpectMessage([&] { application.ActivateModule(); }, "Exception",
                "Maximum number of concurrent connections exceeded.  Please try again later");
  // Releases a module from the middle of the active ones, index 5 of 32, to show that release
  // finds the module it is given and does not depend on activation order.
  application.ReleaseModule(modules[5]);
  EXPECT_EQ(application.ActivateModule(), modules[5]);
}

TEST_F(ApplicationTest, NoRegisteredClassMeansNoModule) {
  TCGIXApplication application(cgi_);
  ExpectMessage([&] { application.ActivateModule(); }, "Exception", "No data modules registered");
  EXPECT_EQ(application.ActiveModuleCount(), 0u);
}

TEST_F(ApplicationTest, SecondRegistrationIsRefusedAndTheFirstClassStays) {
  TCGIXApplication application(cgi_);
  application.RegisterModuleClass(kTestModuleClass);
  // A second registration is refused both for a different class and for the class already
  // registered; the activation below shows that the refusal did not replace the first one.
  ExpectMessage([&] { application.RegisterModuleClass(kPlainModuleClass); }, "Exception",
                "Only one data module per application");
  ExpectMessage([&] { application.RegisterModuleClass(kTestModuleClass); }, "Exception",
                "Only one data module per application");
  EXPECT_NE(dynamic_cast<TTestModule*>(application.ActivateModule()), nullptr);
}

TEST_F(ApplicationTest, WithoutCacheAReleasedModuleIsDestroyed) {
  TCGIXApplication application(cgi_);
  application.RegisterModuleClass(kTestModuleClass);
  application.CacheModules = false;
  TDataModule* module = application.ActivateModule();
  // From here on module dangles, because without the cache release destroys it. The next
  // activation therefore has to build a second module, which brings g_created to 2.
  application.ReleaseModule(module);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(application.IdleModuleCount(), 0u);
  EXPECT_EQ(application.ActiveModuleCount(), 0u);
  application.ActivateModule();
  EXPECT_EQ(g_created, 2);
}

TEST_F(ApplicationTest, HeldModulesAreDestroyedAtTheEnd) {
  {
    TCGIXApplication application(cgi_);
    application.RegisterModuleClass(kTestModuleClass);
    // This module goes idle and the next activation takes it back, so the two activations below
    // leave two modules rather than three. That is why DestroyHeldModules accounts for two
    // destructions, and both are of active modules.
    application.ReleaseModule(application.ActivateModule());
    application.ActivateModule();
    application.ActivateModule();
    application.DestroyHeldModules();
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(application.IdleModuleCount(), 0u);
    EXPECT_EQ(application.ActiveModuleCount(), 0u);
    // The pool stays usable after being emptied. This third module is still active when the scope
    // closes, and the application's destructor brings the count to 3.
    application.ActivateModule();
  }
  EXPECT_EQ(g_destroyed, 3);
}

TEST_F(ApplicationTest, HandledRequestIsSentOnceAndTheModuleReleased) {
  AnswerWith(
      [](TObject&, TWebRequest&, TWebResponse& response, bool&) { response.SetContent("page"); });
  TCGIXApplication application(cgi_);
  application.RegisterModuleClass(kTestModuleClass);
  RecordingRequest request;
  TCGIXResponse response(request);
  EXPECT_TRUE(application.HandleRequest(request, response));
  EXPECT_TRUE(response.IsSent());
  // The handler sets no content type, so the response goes out with its default one.
  // Content-Length is the 4 bytes of "page".
  EXPECT_EQ(request.output,
            "Status: 200 OK\r\n"
            "Content-Type: application/set-payment-initiation\r\n"
            "Content-Length: 4\r\n"
            "\r\n"
            "page");
  EXPECT_EQ(application.ActiveModuleCount(), 0u);
  EXPECT_EQ(application.IdleModuleCount(), 1u);
}

TEST_F(ApplicationTest, ResponseSentByTheHandlerIsNotSentAgain) {
  AnswerWith(
      [](TObject&, TWebRequest&, TWebResponse& response, bool&) { response.Redirect("/x"); });
  TCGIXApplication application(cgi_);
  application.RegisterModuleClass(kTestModuleClass);
  RecordingRequest request;
  TCGIXResponse response(request);
  EXPECT_TRUE(application.HandleRequest(request, response));
  // Redirect sends the response itself and accounts for both writes. If HandleRequest sent it
  // again after the handler, the count would be higher.
  EXPECT_EQ(request.text_writes.size(), 2u);
  EXPECT_TRUE(request.output.starts_with("Status: 302 Moved Temporarily\r\n"));
}

TEST_F(ApplicationTest, UnhandledRequestWritesNothing) {
  AnswerWith([](TObject&, TWebRequest&, TWebResponse& response, bool& handled) {
    response.SetContent("not sent");
    handled = false;
  });
  TCGIXApplication application(cgi_);
  application.RegisterModuleClass(kTestModuleClass);
  RecordingRequest request;
  TCGIXResponse response(request);
  EXPECT_FALSE(application.HandleRequest(request, response));
  EXPECT_FALSE(response.IsSent());
  EXPECT_EQ(request.output, "");
  EXPECT_TRUE(request.text_writes.empty());
  // An unhandled request discards the content already set, yet the module goes back to the pool
  // just as after a handled one.
  EXPECT_EQ(application.IdleModuleCount(), 1u);
}

TEST_F(ApplicationTest, ModuleWithoutDispatcherFailsAndIsStillReleased) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cached" : "not cached");
    // The fixture resets the counters once per test, but this loop needs them at zero for each
    // cache mode.
    g_created = g_destroyed = 0;
    TCGIXApplication application(cgi_);
    application.RegisterModuleClass(kPlainModuleClass);
    application.CacheModules = cache;
    RecordingRequest request;
    TCGIXResponse response(request);
    ExpectMessage([&] { application.HandleRequest(request, response); }, "Exception",
                  "No dispatcher component found on data module");
    EXPECT_EQ(application.ActiveModuleCount(), 0u);
    EXPECT_EQ(application.IdleModuleCount(), cache ? 1u : 0u);
    // Checked while the application is still alive: a cached module is destroyed only with the
    // application, at the end of the iteration, so the count is still 0 here.
    EXPECT_EQ(g_destroyed, cache ? 0 : 1);
    EXPECT_EQ(request.output, "");
  }
}

TEST_F(ApplicationTest, FirstOwnedDispatcherRoutesForAModuleThatIsNoDispatcher) {
  TCGIXApplication application(cgi_);
  application.RegisterModuleClass(kOwningModuleClass);
  // The module is activated by hand to give its dispatchers their actions and then released.
  // HandleRequest takes the same module from the idle pool, so this setup depends on caching being
  // on.
  auto* module = static_cast<TOwningModule*>(application.ActivateModule());
  for (const auto& entry : {std::pair{module->first, "first"}, {module->second, "second"}}) {
    TWebActionItem& item = entry.first->Actions().Add();
    // Both dispatchers accept the path "/x", so only the order in which the module owns them
    // decides which one answers.
    item.SetPathInfo("*");
    const char* text = entry.second;
    item.SetOnAction([text](TObject&, TWebRequest&, TWebResponse& response, bool&) {
      response.SetContent(text);
    });
  }
  application.ReleaseModule(module);
  RecordingRequest request("");
  request.variables[kPathInfoVariable] = "/x";
  TCGIXResponse response(request);
  EXPECT_TRUE(application.HandleRequest(request, response));
  EXPECT_EQ(request.output, "first");
}

TEST_F(ApplicationTest, HandlerErrorPassesThroughAndTheModuleIsReleased) {
  AnswerWith([](TObject&, TWebRequest&, TWebResponse& response, bool&) {
    response.SetContent("half");
    throw EConvertError("'x' is not a valid integer value");
  });
  TCGIXApplication application(cgi_);
  application.RegisterModuleClass(kTestModuleClass);
  RecordingRequest request;
  TCGIXResponse response(request);
  // The error must reach the caller unchanged, since turning it into a page is left to Run. The
  // module still has to be released on the way out, or each failing request would use up one place
  // of the limit.
  EXPECT_THROW(application.HandleRequest(request, response), EConvertError);
  EXPECT_FALSE(response.IsSent());
  EXPECT_EQ(request.output, "");
  EXPECT_EQ(application.ActiveModuleCount(), 0u);
  EXPECT_EQ(application.IdleModuleCount(), 1u);
}

// Run on the real standard streams, as the program runs it.
class RunTest : public ApplicationTest {
 protected:
  RunTest() {
    environment_.Set("REQUEST_METHOD", "POST");
    environment_.Set("SERVER_PROTOCOL", "HTTP/1.0");
    environment_.Set("PATH_INFO", "/anything");
  }
  // Runs the application once with the body on standard input; the bytes
  // written to standard output.
  std::string RunOnce(TCGIXApplication& application, const std::string& body = "",
                      size_t piece = 0) {
    // Both stream replacements must be in place before Run, and Finish has to collect the output
    // while the capture still exists.
    StandardInputFeed input(body, piece);
    StandardOutputCapture output;
    application.Run();
    return output.Finish();
  }
  // Builds a new application per call, so a handler installed just before takes effect. With a
  // shared application the cached module would go on using the earlier one.
  std::string RunOnce(const std::string& body = "", size_t piece = 0) {
    TCGIXApplication application(cgi_);
    application.RegisterModuleClass(kTestModuleClass);
    return RunOnce(application, body, piece);
  }
  ScopedCgiEnvironment environment_;
};

TEST_F(RunTest, HandledRequestGoesToStandardOutputWithTheBodyReadWhole) {
  AnswerWith([](TObject&, TWebRequest& request, TWebResponse& response, bool&) {
    response.SetHeaderValue("Content-Type", "text/html");
    response.SetContent("<p>" + request.StringVariable(kContentVariable) + "</p>");
  });
  // The body is 54 bytes, matching CONTENT_LENGTH. The handler wraps it in 3 bytes of opening and
  // 4 of closing tag, which gives the expected Content-Length of 61. Setting Content-Type adds a
  // second header line after the default one instead of replacing it.
  const std::string body = "zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku";
  environment_.Set("CONTENT_LENGTH", "54");
  for (size_t piece : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(RunOnce(body, piece),
              "Status: 200 OK\r\n"
              "Content-Type: application/set-payment-initiation\r\n"
              "Content-Type: text/html\r\n"
              "Content-Length: 61\r\n"
              "\r\n"
              "<p>zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku</p>");
  }
}

TEST_F(RunTest, EscapedFailuresBecomeTheErrorPage) {
  struct FailureCase {
    const char* name;
    std::function<void()> raise;
    std::string output;
  };
  // The last argument follows from the texts: 136 for class "Exception" with an empty message,
  // plus one for each further character of class name or message. "EConvertError" is 4 longer and
  // "x" adds 1, giving 141. Standard exceptions are reported as "Exception", except bad_alloc,
  // which becomes EOutOfMemory.
  const FailureCase cases[] = {
      {"convert error", [] { throw EConvertError("x"); },
       ExpectedErrorAnswer("EConvertError", "x", 141)},
      {"empty message", [] { throw Exception(""); }, ExpectedErrorAnswer("Exception", "", 136)},
      {"open error", [] { throw CannotOpenError("Hosts/shop.test"); },
       ExpectedErrorAnswer("EFOpenError", "Cannot open file Hosts/shop.test", 170)},
      {"list error", [] { throw EStringListError("List index out of bounds (2)"); },
       ExpectedErrorAnswer("EStringListError", "List index out of bounds (2)", 171)},
      {"standard exception", [] { throw std::runtime_error("boom"); },
       ExpectedErrorAnswer("Exception", "boom", 140)},
      {"out of memory", [] { throw std::bad_alloc(); },
       ExpectedErrorAnswer("EOutOfMemory", "Out of memory", 152)},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith([&c](TObject&, TWebRequest&, TWebResponse& response, bool&) {
      response.SetContent("never sent");
      c.raise();
    });
    EXPECT_EQ(RunOnce(), c.output);
  }
}

TEST_F(RunTest, ErrorAfterSendingLeavesTheResponseAndAppendsTheErrorPage) {
  AnswerWith([](TObject&, TWebRequest&, TWebResponse& response, bool&) {
    response.SetContent("sent");
    // Bytes already sent cannot be taken back, so the error page follows directly after the
    // complete first response in the same output.
    response.Send();
    throw EConvertError("x");
  });
  EXPECT_EQ(RunOnce(),
            "Status: 200 OK\r\n"
            "Content-Type: application/set-payment-initiation\r\n"
            "Content-Length: 4\r\n"
            "\r\n"
            "sent" +
                ExpectedErrorAnswer("EConvertError", "x", 141));
}

TEST_F(RunTest, UnhandledRequestWritesNothingAtAll) {
  AnswerWith([](TObject&, TWebRequest&, TWebResponse&, bool& handled) { handled = false; });
  EXPECT_EQ(RunOnce(), "");
  g_configure = nullptr;  // a dispatcher without actions
  EXPECT_EQ(RunOnce(), "");
}

TEST_F(RunTest, PoolFailuresReachTheErrorPage) {
  {
    TCGIXApplication application(cgi_);
    EXPECT_EQ(RunOnce(application),
              ExpectedErrorAnswer("Exception", "No data modules registered", 162));
  }
  {
    TCGIXApplication application(cgi_);
    application.RegisterModuleClass(kPlainModuleClass);
    EXPECT_EQ(
        RunOnce(application),
        ExpectedErrorAnswer("Exception", "No dispatcher component found on data module", 180));
    EXPECT_EQ(application.IdleModuleCount(), 1u);
  }
  {
    TCGIXApplication application(cgi_);
    application.RegisterModuleClass(kTestModuleClass);
    application.ModuleLimit = 1;
    // Takes the single place the limit allows and keeps it, so the activation inside Run is the
    // one refused.
    application.ActivateModule();
    EXPECT_EQ(
        RunOnce(application),
        ExpectedErrorAnswer("Exception",
                            "Maximum number of concurrent connections exceeded.  Please try again "
                            "later",
                            210));
  }
}

// Request and response that note when they are freed; the application
// hands them to Run, and can be told to fail creating either.
std::vector<std::string> g_freed;

class TrackedRequest : public TCGIXRequest {
 public:
  ~TrackedRequest() override { g_freed.push_back("request"); }
};

class TrackedResponse : public TCGIXResponse {
 public:
  using TCGIXResponse::TCGIXResponse;
  ~TrackedResponse() override { g_freed.push_back("response"); }
};

class TrackedApplication : public TCGIXApplication {
 public:
  explicit TrackedApplication(TFrontEnd& front_end) : TCGIXApplication(front_end) {}
  bool fail_request = false;
  bool fail_response = false;
  // Run obtains its request and response through these two overrides. Throwing before the object
  // is made means a failed creation leaves nothing to free, and the list of freed objects shows
  // it.
  std::unique_ptr<TWebRequest> CreateRequest() override {
    if (fail_request) throw Exception("no request");
    return std::make_unique<TrackedRequest>();
  }
  std::unique_ptr<TWebResponse> CreateResponse(TWebRequest& request) override {
    if (fail_response) throw Exception("no response");
    return std::make_unique<TrackedResponse>(request);
  }
};

TEST_F(RunTest, ResponseIsFreedBeforeTheRequestAndOnlyWhatWasCreated) {
  struct FreeCase {
    const char* name;
    bool fail_request, fail_response, fail_handler;
    std::vector<std::string> freed;
    std::string output;
  };
  // The response is built over the request, so it has to be freed first. If creating the response
  // fails, the request alone is freed; if creating the request fails, the list stays empty. Each
  // failure still yields an error page.
  const FreeCase cases[] = {
      {"handled", false, false, false, {"response", "request"}, "ok"},
      {"handler fails",
       false,
       false,
       true,
       {"response", "request"},
       ExpectedErrorAnswer("Exception", "handler", 143)},
      {"response fails",
       false,
       true,
       false,
       {"request"},
       ExpectedErrorAnswer("Exception", "no response", 147)},
      {"request fails",
       true,
       false,
       false,
       {},
       ExpectedErrorAnswer("Exception", "no request", 146)},
  };
  environment_.Set("SERVER_PROTOCOL", "");
  for (const FreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool fail_handler = c.fail_handler;
    AnswerWith([fail_handler](TObject&, TWebRequest&, TWebResponse& response, bool&) {
      if (fail_handler) throw Exception("handler");
      response.SetContent("ok");
    });
    // The fixture does not reset this list, so each case clears it before running.
    g_freed.clear();
    TrackedApplication application(cgi_);
    application.RegisterModuleClass(kTestModuleClass);
    application.fail_request = c.fail_request;
    application.fail_response = c.fail_response;
    EXPECT_EQ(RunOnce(application), c.output);
    // Compared while the application still exists, so the objects must have been freed by Run
    // itself and not by the application's destructor.
    EXPECT_EQ(g_freed, c.freed);
  }
}

// Swaps a standard descriptor for a closed one for the length of a scope.
class ClosedDescriptor {
 public:
  // The copy is made in the initializer, before the close, because afterwards there would be
  // nothing left to restore. While the scope lasts the number is free, and a descriptor opened
  // meanwhile can land on it; the dup2 in the destructor replaces whatever is there.
  explicit ClosedDescriptor(int fd) : fd_(fd), saved_(::dup(fd)) { ::close(fd_); }
  ~ClosedDescriptor() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST_F(RunTest, ClosedStandardStreamsAreReportedWithoutAPage) {
  TCGIXApplication application(cgi_);
  application.RegisterModuleClass(kTestModuleClass);
  {
    StandardOutputCapture output;
    {
      // The inner scope puts descriptor 0 back before the output is examined. Run raises instead
      // of writing a page, even though standard output is usable here.
      ClosedDescriptor closed(0);
      EXPECT_THROW(application.Run(), EInOutError);
    }
    EXPECT_EQ(output.Finish(), "");
  }
  {
    StandardInputFeed input("");
    // Declared after the feed, so it is destroyed first and standard output is back before the
    // feed gives up standard input.
    ClosedDescriptor closed(1);
    EXPECT_THROW(application.Run(), EInOutError);
  }
  // Neither run got as far as activating a module: the closed stream is noticed earlier.
  EXPECT_EQ(g_created, 0);
}

TEST_F(RunTest, ProgramMainBlockAlwaysReturnsZero) {
  AnswerWith(
      [](TObject&, TWebRequest&, TWebResponse& response, bool&) { response.SetContent("ok"); });
  char name[] = "KupecCGI.exe";
  char* argv[] = {name, nullptr};
  {
    StandardInputFeed input("");
    StandardOutputCapture output;
    EXPECT_EQ(RunGatewayProgram(cgi_, kTestModuleClass, 1, argv), 0);
    EXPECT_EQ(output.Finish(),
              "Status: 200 OK\r\n"
              "Content-Type: application/set-payment-initiation\r\n"
              "Content-Length: 2\r\n"
              "\r\n"
              "ok");
  }
  EXPECT_EQ(g_destroyed, g_created);  // held modules go at the end
  AnswerWith([](TObject&, TWebRequest&, TWebResponse&, bool&) { throw EConvertError("x"); });
  {
    StandardInputFeed input("");
    StandardOutputCapture output;
    EXPECT_EQ(RunGatewayProgram(cgi_, kTestModuleClass, 1, argv), 0);
    EXPECT_EQ(output.Finish(), ExpectedErrorAnswer("EConvertError", "x", 141));
  }
  {
    // With standard input closed, Run raises EInOutError, as the test above shows. The main block
    // must absorb that too and still return 0.
    StandardOutputCapture output;
    ClosedDescriptor closed(0);
    EXPECT_EQ(RunGatewayProgram(cgi_, kTestModuleClass, 1, argv), 0);
  }
}

// Runs the main block in a child process whose standard output is a pipe
// nobody reads any more, with the default reaction to a broken pipe, as a
// server hands it over. Exit code 0 when the main block returned 0.
int RunMainBlockForAGoneReader() {
  ::signal(SIGPIPE, SIG_DFL);
  // Closing the read end leaves a pipe without a reader, so a write to it raises SIGPIPE. Under
  // the default reaction set above, that would kill the process unless the main block changes it.
  // Exit code 3 keeps a failed pipe call apart from a main block that returned nonzero.
  int gone[2];
  if (::pipe(gone) != 0) return 3;
  ::close(gone[0]);
  ::dup2(gone[1], 1);
  ::close(gone[1]);
  // Gives the request an empty standard input that ends at once, so the child does not wait for
  // input from the test's own.
  int nothing = ::open("/dev/null", O_RDONLY);
  ::dup2(nothing, 0);
  ::close(nothing);
  char name[] = "KupecCGI.exe";
  char* argv[] = {name, nullptr};
  TCGIFrontEnd front_end;
  return RunGatewayProgram(front_end, kTestModuleClass, 1, argv) == 0 ? 0 : 1;
}

TEST_F(RunTest, WritesToAReaderThatWentAwayEndNormally) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "error page" : "response");
    AnswerWith([fail](TObject&, TWebRequest&, TWebResponse& response, bool&) {
      if (fail) throw EConvertError("x");
      response.SetContent("page");
    });
    // The statement runs in a child process, so the changed signal reaction and descriptors never
    // reach the test process. _Exit ends the child without running exit handlers or static
    // destructors. Death by SIGPIPE would not count as exiting with code 0, so the check catches
    // it.
    EXPECT_EXIT(std::_Exit(RunMainBlockForAGoneReader()), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kupec
