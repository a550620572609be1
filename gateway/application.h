// The application: one per process. Builds the request and response of each
// request, lets a module answer it, sends the response once, and turns any
// failure into the 500 page. A CGI or WinCGI process serves one request; a
// FastCGI worker serves one at a time for as long as it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/component.h"
#include "gateway/web_request.h"
#include "gateway/web_response.h"
#include "platform/critical_section.h"

namespace kupec {

class TFastCGIConnection;

// True: the CGI transport (environment and standard streams). False: the
// WinCGI transport (profile, content and output files).
extern bool ConsoleMode;

class TCGIXApplication : public TComponent {
 public:
  // arguments: the program's command-line arguments after its name (the
  // WinCGI transport reads the first three).
  explicit TCGIXApplication(std::vector<std::string> arguments = {});
  ~TCGIXApplication() override;

  void Initialize() {}
  // Raises Exception "Only one data module per application" on a second call.
  void RegisterModuleClass(const TDataModuleClass& module_class);
  void Run();
  // Serves the request that has begun on the connection, as Run serves a
  // CGI request; the 500 page goes to the connection.
  void ServeRequest(TFastCGIConnection& connection);

  // Virtual so that a test can hand Run request and response objects of its
  // own and watch when they are freed.
  virtual std::unique_ptr<TWebRequest> CreateRequest();
  virtual std::unique_ptr<TWebResponse> CreateResponse(TWebRequest& request);
  bool HandleRequest(TWebRequest& request, TWebResponse& response);
  TDataModule* ActivateModule();
  void ReleaseModule(TDataModule* module);
  void DestroyHeldModules();

  int ModuleLimit = 32;  // most modules active at once; 0 or less: no limit
  bool CacheModules = true;
  std::string OutputFile;  // where the WinCGI transport's response goes

  size_t ActiveModuleCount() const noexcept { return active_modules_.size(); }
  size_t IdleModuleCount() const noexcept { return idle_modules_.size(); }

 private:
  void ServeOneRequest();
  // A variable of the request for the log: from the transport, so that a
  // request that failed while it was read is named too.
  std::string RequestVariable(TWebRequest* request, int index, const char* name) const;
  // Logs the failure and answers the 500 page.
  void ReportFailure(TWebRequest* request, std::string_view class_name, std::string_view message);

  const TDataModuleClass* module_class_ = nullptr;
  TFastCGIConnection* connection_ = nullptr;  // the FastCGI request's, while one is served
  TCriticalSection lock_;
  std::vector<TDataModule*> active_modules_;
  std::vector<TDataModule*> idle_modules_;
  std::vector<std::unique_ptr<TDataModule>> owned_modules_;
  std::vector<std::string> arguments_;
};

// The 500 page for a failure that escaped the request's handling: to
// standard output under CGI, into output_file under WinCGI.
void WriteErrorPage(std::string_view class_name, std::string_view message,
                    std::string_view output_file);

// The most bytes of the message that the error page's status line carries.
constexpr size_t kStatusMessageLimit = 200;

// The header block and page that WriteErrorPage writes.
std::string ErrorPageHeader(std::string_view message, size_t page_length);
std::string ErrorPage(std::string_view class_name, std::string_view message);

// A program's main block: sets the transport, starts the application,
// registers the module class, runs the one request. Always returns 0.
int RunGatewayProgram(bool console_mode, const TDataModuleClass& module_class, int argc,
                      char** argv);

// Asked by a worker before each connection and request: a reason to give
// way to a fresh process (one line for the log), or empty to go on.
using WorkerOutdatedCheck = std::function<std::string()>;

// A FastCGI worker's main block: accepts connections on the listening socket
// that is its standard input and serves their requests, one at a time,
// until SIGTERM (the request in hand is finished first) or until outdated
// gives a reason. Returns 0 then; 1 when the socket fails or
// KUPEC_FASTCGI_REQUEST_WAIT is no time.
int RunFastCGIWorker(const TDataModuleClass& module_class, int argc, char** argv,
                     const WorkerOutdatedCheck& outdated = {});

}  // namespace kupec
