// The application: one per process. Builds the request and response of each
// request, lets a module answer it, sends the response once, and turns any
// failure into the 500 page. A CGI or WinCGI process serves one request; a
// FastCGI worker serves one at a time for as long as it runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/component.h"
#include "gateway/transport.h"
#include "platform/critical_section.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace kupec {

class TFastCGIConnection;

class TCGIXApplication : public TComponent {
 public:
  // arguments: the program's command-line arguments after its name (the
  // WinCGI transport reads the first three).
  explicit TCGIXApplication(TTransport transport, std::vector<std::string> arguments = {});
  ~TCGIXApplication() override;

  void Initialize() {}
  // Raises Exception "Only one data module per application" on a second call.
  void RegisterModuleClass(const TDataModuleClass& module_class);
  // Serves the one request of a CGI or WinCGI process.
  void Run();
  // Serves the request that has begun on the connection, as Run serves a
  // CGI request; the 500 page goes to the connection. FastCGI only.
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

  const TTransport transport_;
  const TDataModuleClass* module_class_ = nullptr;
  TFastCGIConnection* connection_ = nullptr;  // the FastCGI request's, while one is served
  TCriticalSection lock_;
  std::vector<TDataModule*> active_modules_;
  std::vector<TDataModule*> idle_modules_;
  std::vector<std::unique_ptr<TDataModule>> owned_modules_;
  std::vector<std::string> arguments_;
};

// A CGI or WinCGI program's main block: starts the application on the
// transport, registers the module class, runs the one request. Always
// returns 0.
int RunGatewayProgram(TTransport transport, const TDataModuleClass& module_class, int argc,
                      char** argv);

}  // namespace kupec
