#include "gateway/application.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <new>

#include "dispatch/web_dispatcher.h"
#include "gateway/cgi_request.h"
#include "gateway/cgi_response.h"
#include "gateway/error_page.h"
#include "gateway/fastcgi_connection.h"
#include "gateway/fastcgi_request.h"
#include "gateway/fastcgi_response.h"
#include "gateway/wincgi_request.h"
#include "gateway/wincgi_response.h"
#include "platform/environment.h"
#include "platform/error_log.h"
#include "platform/exceptions.h"
#include "platform/process_heap.h"
#include "platform/raw_io.h"

namespace kupec {
namespace {

void RequireOpen(int fd, std::string_view what) {
  if (::fcntl(fd, F_GETFL) < 0) throw EInOutError(QuotedMessage("", what, " is not open"));
}

}  // namespace

TCGIXApplication::TCGIXApplication(TTransport transport, std::vector<std::string> arguments)
    : transport_(transport), arguments_(std::move(arguments)) {}

TCGIXApplication::~TCGIXApplication() {
  DestroyHeldModules();
}

void TCGIXApplication::RegisterModuleClass(const TDataModuleClass& module_class) {
  if (module_class_ != nullptr) throw Exception("Only one data module per application");
  module_class_ = &module_class;
}

void TCGIXApplication::Run() {
  if (transport_ == TTransport::kFastCGI) {
    throw Exception("A FastCGI worker serves the requests of its connections");
  }
  if (transport_ == TTransport::kCGI) {
    RequireOpen(kStandardOutput, "Standard output");
    RequireOpen(kStandardInput, "Standard input");
  }
  ServeOneRequest();
}

void TCGIXApplication::ServeRequest(TFastCGIConnection& connection) {
  if (transport_ != TTransport::kFastCGI) throw Exception("Not a FastCGI worker");
  connection_ = &connection;
  struct Forget {
    TFastCGIConnection*& connection;
    ~Forget() { connection = nullptr; }
  } forget{connection_};
  ServeOneRequest();
}

void TCGIXApplication::ServeOneRequest() {
  std::unique_ptr<TWebRequest> request;
  try {
    request = CreateRequest();
    std::unique_ptr<TWebResponse> response = CreateResponse(*request);
    HandleRequest(*request, *response);
    response.reset();  // the response goes before the request
  } catch (const Exception& error) {
    ReportFailure(request.get(), error.ClassName(), error.Message());
  } catch (const std::bad_alloc&) {
    ReportFailure(request.get(), "EOutOfMemory", "Out of memory");
  } catch (const std::exception& error) {
    ReportFailure(request.get(), "Exception", error.what());
  }
}

std::string TCGIXApplication::RequestVariable(TWebRequest* request, int index,
                                              const char* name) const {
  if (connection_ != nullptr) return connection_->Param(name);
  if (transport_ == TTransport::kCGI) return EnvironmentValue(name);
  // A WinCGI request that failed before it was read names nothing.
  if (request == nullptr) return {};
  try {
    return request->StringVariable(index);
  } catch (const Exception&) {
    return {};
  }
}

void TCGIXApplication::ReportFailure(TWebRequest* request, std::string_view class_name,
                                     std::string_view message) {
  // One line for every 500 page: on standard error (the journal under
  // systemd, the server's error log under CGI) and, under FastCGI, in the
  // request's STDERR stream too, which the server files in its error log.
  std::string line = "500 for ";
  AppendLogEscaped(line, RequestVariable(request, kMethodVariable, "REQUEST_METHOD"), 16);
  line.append(" \"");
  AppendLogEscaped(line, RequestVariable(request, kPathInfoVariable, "PATH_INFO"), 200);
  line.append("\" on host \"");
  AppendLogEscaped(line, RequestVariable(request, kHostVariable, "HTTP_HOST"), 200);
  line.append("\": ").append(class_name).append(": ");
  AppendLogEscaped(line, message, kLoggedMessageLimit);
  LogLine(line);
  if (connection_ == nullptr) {
    WriteErrorPage(transport_, class_name, message, OutputFile);
    return;
  }
  // An aborted request or a vanished server reads no page.
  if (!connection_->CanAnswer()) return;
  connection_->WriteStderr(LogLineText(line));
  const std::string page = ErrorPage(class_name, message);
  connection_->WriteStdout(ErrorPageHeader(message, page.size()));
  connection_->WriteStdout(page);
}

std::unique_ptr<TWebRequest> TCGIXApplication::CreateRequest() {
  if (connection_ != nullptr) return std::make_unique<TFastCGIRequest>(*connection_);
  if (transport_ == TTransport::kFastCGI) throw Exception("No FastCGI request is being served");
  if (transport_ == TTransport::kCGI) return std::make_unique<TCGIXRequest>();
  auto argument = [this](size_t i) {
    return i < arguments_.size() ? arguments_[i] : std::string();
  };
  auto request = std::make_unique<TWinCGIXRequest>(argument(0), argument(1), argument(2));
  OutputFile = argument(2);
  if (OutputFile.empty()) OutputFile = ReadOutputFileSetting(argument(0));
  return request;
}

std::unique_ptr<TWebResponse> TCGIXApplication::CreateResponse(TWebRequest& request) {
  if (transport_ == TTransport::kFastCGI) return std::make_unique<TFastCGIResponse>(request);
  if (transport_ == TTransport::kCGI) return std::make_unique<TCGIXResponse>(request);
  return std::make_unique<TWinCGIXResponse>(request);
}

bool TCGIXApplication::HandleRequest(TWebRequest& request, TWebResponse& response) {
  TDataModule* module = ActivateModule();
  if (module == nullptr) return false;
  auto* dispatcher = dynamic_cast<TCustomWebDispatcher*>(module);
  for (const auto& component : module->Components()) {
    if (dispatcher != nullptr) break;
    dispatcher = dynamic_cast<TCustomWebDispatcher*>(component.get());
  }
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
  if (handled && !response.IsSent()) response.Send();
  return handled;
}

TDataModule* TCGIXApplication::ActivateModule() {
  TCriticalSectionGuard guard(lock_);
  if (ModuleLimit > 0 && active_modules_.size() >= static_cast<size_t>(ModuleLimit)) {
    throw Exception("Maximum number of concurrent connections exceeded.  Please try again later");
  }
  TDataModule* module = nullptr;
  if (!idle_modules_.empty()) {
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
  std::erase(active_modules_, module);
  if (CacheModules) {
    idle_modules_.push_back(module);
  } else {
    std::erase_if(owned_modules_, [module](const auto& owned) { return owned.get() == module; });
  }
}

void TCGIXApplication::DestroyHeldModules() {
  TCriticalSectionGuard guard(lock_);
  active_modules_.clear();
  idle_modules_.clear();
  owned_modules_.clear();
}

int RunGatewayProgram(TTransport transport, const TDataModuleClass& module_class, int argc,
                      char** argv) {
  // A server closes its end of the output pipe when the client goes away.
  // The writes then fail with a count like any other failed write; the
  // signal must not end the process, whose exit code stays 0.
  ::signal(SIGPIPE, SIG_IGN);
  KeepFreedMemoryForReuse();
  if (argc > 0) NameLoggingProgram(argv[0]);
  try {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    TCGIXApplication application(transport, std::move(arguments));
    application.Initialize();
    application.RegisterModuleClass(module_class);
    application.Run();
    application.DestroyHeldModules();
  } catch (const Exception& error) {
    LogError(error.ClassName(), error.Message());
  } catch (const std::exception& error) {
    LogError("Exception", error.what());
  }
  return 0;  // the server reads the outcome from the output, never the exit code
}

}  // namespace kupec
