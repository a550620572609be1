/*
 * Takes a request from creation to an answer or a 500 page. ServeRequest builds the request and
 * response, HandleRequest borrows a module to route and send, and ReportFailure handles the
 * exceptions caught on the way. Modules belong to owned_modules_, while the active and idle lists
 * hold plain pointers into it; lock_ covers every change to the three. A module class has to be
 * registered before a request needs a new module.
 */
#include "gateway/application.h"

#include <signal.h>

#include <algorithm>
#include <new>

#include "dispatch/web_dispatcher.h"
#include "gateway/error_page.h"
#include "platform/error_log.h"
#include "platform/exceptions.h"
#include "platform/process_heap.h"

namespace kupec {

TCGIXApplication::TCGIXApplication(TFrontEnd& front_end) : front_end_(front_end) {}

TCGIXApplication::~TCGIXApplication() {
  DestroyHeldModules();
}

void TCGIXApplication::RegisterModuleClass(const TDataModuleClass& module_class) {
  if (module_class_ != nullptr) throw Exception("Only one data module per application");
  // Only the address is kept, so the class record must outlive this application.
  module_class_ = &module_class;
}

void TCGIXApplication::Run() {
  front_end_.CheckSingleRequest();
  ServeRequest();
}

void TCGIXApplication::ServeRequest() {
  // Declared outside the try so that the handlers can still name the request; it is null there if
  // CreateRequest threw.
  std::unique_ptr<TWebRequest> request;
  try {
    request = CreateRequest();
    std::unique_ptr<TWebResponse> response = CreateResponse(*request);
    HandleRequest(*request, *response);
    response.reset();  // the response goes before the request
  } catch (const Exception& error) {
    ReportFailure(request.get(), error.ClassName(), error.Message());
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must come first to report its own
    // class name.
    ReportFailure(request.get(), "EOutOfMemory", "Out of memory");
  } catch (const std::exception& error) {
    ReportFailure(request.get(), "Exception", error.what());
  }
}

void TCGIXApplication::ReportFailure(TWebRequest* request, std::string_view class_name,
                                     std::string_view message) {
  // One line for every 500 page, on standard error: the journal under
  // systemd, the server's error log under CGI.
  auto variable = [&](int index, const char* name) {
    return front_end_.RequestVariable(request, index, name);
  };
  // Gives, for example: 500 for GET "/cart" on host "localhost": EReadError: Request body cut off.
  std::string line = "500 for ";
  AppendLogEscaped(line, variable(kMethodVariable, "REQUEST_METHOD"), 16);
  line.append(" \"");
  AppendLogEscaped(line, variable(kPathInfoVariable, "PATH_INFO"), 200);
  line.append("\" on host \"");
  AppendLogEscaped(line, variable(kHostVariable, "HTTP_HOST"), 200);
  line.append("\": ").append(class_name).append(": ");
  AppendLogEscaped(line, message, kLoggedMessageLimit);
  LogLine(line);
  front_end_.AnswerFailure(line, class_name, message);
}

std::unique_ptr<TWebRequest> TCGIXApplication::CreateRequest() {
  return front_end_.CreateRequest();
}

std::unique_ptr<TWebResponse> TCGIXApplication::CreateResponse(TWebRequest& request) {
  return front_end_.CreateResponse(request);
}

bool TCGIXApplication::HandleRequest(TWebRequest& request, TWebResponse& response) {
  TDataModule* module = ActivateModule();
  if (module == nullptr) return false;
  // The module may be a dispatcher itself; otherwise the first dispatcher among its directly owned
  // components is used.
  auto* dispatcher = dynamic_cast<TCustomWebDispatcher*>(module);
  for (const auto& component : module->Components()) {
    if (dispatcher != nullptr) break;
    dispatcher = dynamic_cast<TCustomWebDispatcher*>(component.get());
  }
  // Runs on return and on a throw alike, including the missing dispatcher below. The request is
  // forgotten first, because ReleaseModule may destroy the module and the dispatcher with it.
  struct ReleaseOnExit {
    TCGIXApplication& application;
    TDataModule* module;
    TCustomWebDispatcher* dispatcher;
    ~ReleaseOnExit() {
      if (dispatcher != nullptr) dispatcher->ForgetRequest();
      application.ReleaseModule(module);
    }
  } release{*this, module, dispatcher};
  if (dispatcher == nullptr) throw Exception("No dispatcher component found on data module");
  bool handled = dispatcher->RouteRequest(request, response);
  // An action may already have sent the response itself.
  if (handled && !response.IsSent()) response.Send();
  return handled;
}

TDataModule* TCGIXApplication::ActivateModule() {
  TCriticalSectionGuard guard(lock_);
  // With a limit of 32, the 33rd simultaneous activation throws before any list changes; idle
  // modules do not count.
  if (ModuleLimit > 0 && active_modules_.size() >= static_cast<size_t>(ModuleLimit)) {
    throw Exception("Maximum number of concurrent connections exceeded.  Please try again later");
  }
  TDataModule* module = nullptr;
  if (!idle_modules_.empty()) {
    // Releases append and this takes the front, so the module idle longest is reused first, with
    // whatever state it kept.
    module = idle_modules_.front();
    idle_modules_.erase(idle_modules_.begin());
  } else {
    if (module_class_ == nullptr) throw Exception("No data modules registered");
    owned_modules_.push_back(module_class_->Create(this));
    module = owned_modules_.back().get();
  }
  active_modules_.push_back(module);
  return module;
}

void TCGIXApplication::ReleaseModule(TDataModule* module) {
  TCriticalSectionGuard guard(lock_);
  // The plain pointer leaves the active list before the module can be destroyed below.
  std::erase(active_modules_, module);
  if (CacheModules) {
    idle_modules_.push_back(module);
  } else {
    std::erase_if(owned_modules_, [module](const auto& owned) { return owned.get() == module; });
  }
}

// Calling this again is harmless, as the destructor does after RunGatewayProgram: the lists are
// then empty. Every module goes, active ones included, so no request may still be using one.
void TCGIXApplication::DestroyHeldModules() {
  TCriticalSectionGuard guard(lock_);
  active_modules_.clear();
  idle_modules_.clear();
  owned_modules_.clear();
}

int RunGatewayProgram(TFrontEnd& front_end, const TDataModuleClass& module_class, int argc,
                      char** argv) {
  // A server closes its end of the output pipe when the client goes away.
  // The writes then fail with a count like any other failed write; the
  // signal must not end the process, whose exit code stays 0.
  ::signal(SIGPIPE, SIG_IGN);
  KeepFreedMemoryForReuse();
  if (argc > 0) NameLoggingProgram(argv[0]);
  try {
    TCGIXApplication application(front_end);
    application.Initialize();
    application.RegisterModuleClass(module_class);
    application.Run();
    application.DestroyHeldModules();
  } catch (const Exception& error) {
    // Reached by failures outside ServeRequest's handlers, such as a closed standard stream found
    // by CheckSingleRequest; these are logged without a 500 page.
    LogError(error.ClassName(), error.Message());
  } catch (const std::exception& error) {
    LogError("Exception", error.what());
  }
  return 0;  // the server reads the outcome from the output, never the exit code
}

}  // namespace kupec
