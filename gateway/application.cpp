#include "gateway/application.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "dispatch/web_dispatcher.h"
#include "gateway/cgi_request.h"
#include "gateway/cgi_response.h"
#include "gateway/fastcgi_connection.h"
#include "gateway/fastcgi_request.h"
#include "gateway/fastcgi_response.h"
#include "gateway/html_escape.h"
#include "gateway/operator_settings.h"
#include "gateway/wincgi_request.h"
#include "gateway/worker_connections.h"
#include "platform/environment.h"
#include "platform/error_log.h"
#include "platform/exceptions.h"
#include "platform/integer_text.h"
#include "platform/listening_socket.h"
#include "platform/process_heap.h"
#include "platform/raw_io.h"
#include "platform/stop_signal.h"
#include "platform/streams.h"

namespace kupec {

bool ConsoleMode = false;

namespace {

// The most bytes of an error's message that its log line carries.
constexpr size_t kLoggedMessageLimit = 500;

void RequireOpen(int fd, std::string_view what) {
  if (::fcntl(fd, F_GETFL) < 0) throw EInOutError(QuotedMessage("", what, " is not open"));
}

void ReportToStandardError(std::string_view class_name, std::string_view message) {
  std::string line;
  line.append(class_name).append(": ");
  AppendLogEscaped(line, message, kLoggedMessageLimit);
  LogLine(line);
}

}  // namespace

TCGIXApplication::TCGIXApplication(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) {}

TCGIXApplication::~TCGIXApplication() {
  DestroyHeldModules();
}

void TCGIXApplication::RegisterModuleClass(const TDataModuleClass& module_class) {
  if (module_class_ != nullptr) throw Exception("Only one data module per application");
  module_class_ = &module_class;
}

void TCGIXApplication::Run() {
  if (ConsoleMode) {
    RequireOpen(kStandardOutput, "Standard output");
    RequireOpen(kStandardInput, "Standard input");
  }
  ServeOneRequest();
}

void TCGIXApplication::ServeRequest(TFastCGIConnection& connection) {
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
  if (ConsoleMode) return EnvironmentValue(name);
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
  // One line in the server's error log for every 500 page.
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
    WriteErrorPage(class_name, message, OutputFile);
    return;
  }
  // An aborted request or a vanished server reads no page.
  if (!connection_->CanAnswer()) return;
  const std::string page = ErrorPage(class_name, message);
  connection_->WriteStdout(ErrorPageHeader(message, page.size()));
  connection_->WriteStdout(page);
}

std::unique_ptr<TWebRequest> TCGIXApplication::CreateRequest() {
  if (connection_ != nullptr) return std::make_unique<TFastCGIRequest>(*connection_);
  if (ConsoleMode) return std::make_unique<TCGIXRequest>();
  auto argument = [this](size_t i) {
    return i < arguments_.size() ? arguments_[i] : std::string();
  };
  auto request = std::make_unique<TWinCGIXRequest>(argument(0), argument(1), argument(2));
  OutputFile = argument(2);
  if (OutputFile.empty()) OutputFile = ReadOutputFileSetting(argument(0));
  return request;
}

std::unique_ptr<TWebResponse> TCGIXApplication::CreateResponse(TWebRequest& request) {
  if (connection_ != nullptr) return std::make_unique<TFastCGIResponse>(request);
  if (ConsoleMode) return std::make_unique<TCGIXResponse>(request);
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

std::string ErrorPage(std::string_view class_name, std::string_view message) {
  std::string page;
  page.reserve(128 + class_name.size() + message.size() * 2);
  page.append(
      "<html><title>Internal Server Error 500</title>\r\n"
      "<h1>Internal Server Error 500</h1><hr>\r\n"
      "Exception: ");
  AppendHtmlEscaped(page, class_name);
  page.append("<br>\r\nMessage: ");
  AppendHtmlEscaped(page, message);
  page.append("<br></html>\r\n");
  return page;
}

std::string ErrorPageHeader(std::string_view message, size_t page_length) {
  std::string header;
  const std::string_view shown = message.substr(0, kStatusMessageLimit);
  header.reserve(80 + shown.size());
  header.append("Status: 500 ");
  // The message may carry posted text. A line break would end the status
  // line early, other control bytes make servers refuse it, and a long one
  // breaks their header parsing: the page body keeps the whole message.
  for (char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    header += (byte < 0x20 || byte == 0x7F) ? ' ' : c;
  }
  header.append("\r\nContent-Type: text/html\r\nContent-Length: ");
  AppendDecimal(header, static_cast<int64_t>(page_length));
  header.append("\r\nContent:\r\n\r\n");
  return header;
}

void WriteErrorPage(std::string_view class_name, std::string_view message,
                    std::string_view output_file) {
  const std::string page = ErrorPage(class_name, message);
  const std::string header = ErrorPageHeader(message, page.size());
  if (ConsoleMode) {
    WriteFully(kStandardOutput, header.data(), header.size());
    WriteFully(kStandardOutput, page.data(), page.size());
    return;
  }
  // Under WinCGI the page goes into the output file from its first byte. A
  // request that failed before it knew that file has nowhere to put it.
  if (output_file.empty()) {
    ReportToStandardError(class_name, message);
    return;
  }
  try {
    TFileStream file(output_file,
                     FileExists(output_file) ? TFileMode::fmOpenWrite : TFileMode::fmCreate);
    file.Write(header.data(), static_cast<long>(header.size()));
    file.Write(page.data(), static_cast<long>(page.size()));
  } catch (const Exception& error) {
    ReportToStandardError(class_name, message);
    ReportToStandardError(error.ClassName(), error.Message());
  }
}

int RunGatewayProgram(bool console_mode, const TDataModuleClass& module_class, int argc,
                      char** argv) {
  // A server closes its end of the output pipe when the client goes away.
  // The writes then fail with a count like any other failed write; the
  // signal must not end the process, whose exit code stays 0.
  ::signal(SIGPIPE, SIG_IGN);
  KeepFreedMemoryForReuse();
  ConsoleMode = console_mode;
  if (argc > 0) NameLoggingProgram(argv[0]);
  try {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    TCGIXApplication application(std::move(arguments));
    application.Initialize();
    application.RegisterModuleClass(module_class);
    application.Run();
    application.DestroyHeldModules();
  } catch (const Exception& error) {
    ReportToStandardError(error.ClassName(), error.Message());
  } catch (const std::exception& error) {
    ReportToStandardError("Exception", error.what());
  }
  return 0;  // the server reads the outcome from the output, never the exit code
}

namespace {

// Free memory a worker keeps at its heap's top between requests.
constexpr size_t kWorkerKeptMemory = 64 << 20;

// The reason a worker should give way to a fresh process, logged; false
// when there is none.
bool Outdated(const WorkerOutdatedCheck& outdated) {
  if (!outdated) return false;
  const std::string reason = outdated();
  if (reason.empty()) return false;
  LogLine(reason + "; this worker ends so that a fresh one takes its place");
  return true;
}

void ReportSocketFailure(const char* what) {
  ReportToStandardError("EInOutError", QuotedMessage(what, std::strerror(errno), ""));
}

}  // namespace

int RunFastCGIWorker(const TDataModuleClass& module_class, int argc, char** argv,
                     const WorkerOutdatedCheck& outdated) {
  ::signal(SIGPIPE, SIG_IGN);
  KeepFreedMemoryForReuse(kWorkerKeptMemory);
  ConsoleMode = true;
  if (argc > 0) NameLoggingProgram(argv[0]);
  TStopSignal stop;
  AcceptWithoutBlocking(kStandardInput);
  try {
    const std::chrono::milliseconds request_wait =
        RequestWaitFromText(EnvironmentValue(kRequestWaitSetting));
    TCGIXApplication application;
    application.Initialize();
    application.RegisterModuleClass(module_class);
    // The program's main block confined the process before this (see
    // shop/shop_confinement.h): the worker held its socket already.
    TWorkerConnections connections(request_wait);
    // Asked before every accept and request, so that a change met while
    // waiting leaves the next connection to a fresh worker; once true, true.
    bool ending = false;
    auto should_end = [&] {
      ending = ending || stop.Requested() || Outdated(outdated);
      return ending;
    };
    while (!should_end()) {
      switch (connections.Wait(kStandardInput, stop.WaitMask())) {
        case TWorkerConnections::Event::kInterrupted:
          continue;
        case TWorkerConnections::Event::kFailed:
          ReportSocketFailure("Cannot wait for connections: ");
          return 1;
        case TWorkerConnections::Event::kReady:
          break;
      }
      if (connections.ListenerReady() && !should_end()) {
        int fd = -1;
        const AcceptResult accepted = AcceptConnection(kStandardInput, stop.WaitMask(), fd);
        if (accepted == AcceptResult::kFailed) {
          ReportSocketFailure("Cannot accept: ");
          return 1;
        }
        if (accepted == AcceptResult::kAccepted) connections.Add(fd);
      }
      // One request of each connection with something to read, in turn.
      for (TFastCGIConnection* connection : connections.Ready()) {
        if (should_end()) break;
        if (connection->ReadRequestStart() != TFastCGIConnection::Next::kRequest) continue;
        application.ServeRequest(*connection);
        connection->EndRequest();
      }
      connections.DropClosed();
    }
    application.DestroyHeldModules();
  } catch (const Exception& error) {
    ReportToStandardError(error.ClassName(), error.Message());
    return 1;
  } catch (const std::exception& error) {
    ReportToStandardError("Exception", error.what());
    return 1;
  }
  return 0;
}

}  // namespace kupec
