// The application: one per process. Has its front end build the request and
// response of each request, lets a module answer it, sends the response
// once, and turns any failure into the log line and the front end's 500
// page. A CGI or WinCGI process serves one request; a FastCGI worker serves
// one at a time for as long as it runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/component.h"
#include "gateway/front_end.h"
#include "platform/critical_section.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace kupec {

class TCGIXApplication : public TComponent {
 public:
  // The front end is the caller's and outlives the application.
  explicit TCGIXApplication(TFrontEnd& front_end);
  ~TCGIXApplication() override;

  void Initialize() {}
  // Raises Exception "Only one data module per application" on a second call.
  void RegisterModuleClass(const TDataModuleClass& module_class);
  // Serves the one request of a CGI or WinCGI process, once the front end
  // found it can.
  void Run();
  // Serves the request the front end holds now, the 500 page included: a
  // FastCGI worker's, each time one has arrived whole.
  void ServeRequest();

  // The front end's. Virtual so that a test can hand Run request and
  // response objects of its own and watch when they are freed.
  virtual std::unique_ptr<TWebRequest> CreateRequest();
  virtual std::unique_ptr<TWebResponse> CreateResponse(TWebRequest& request);
  bool HandleRequest(TWebRequest& request, TWebResponse& response);
  TDataModule* ActivateModule();
  void ReleaseModule(TDataModule* module);
  void DestroyHeldModules();

  int ModuleLimit = 32;  // most modules active at once; 0 or less: no limit
  bool CacheModules = true;

  size_t ActiveModuleCount() const noexcept { return active_modules_.size(); }
  size_t IdleModuleCount() const noexcept { return idle_modules_.size(); }

 private:
  // Logs the failure and answers the 500 page.
  void ReportFailure(TWebRequest* request, std::string_view class_name, std::string_view message);

  TFrontEnd& front_end_;
  const TDataModuleClass* module_class_ = nullptr;
  TCriticalSection lock_;
  std::vector<TDataModule*> active_modules_;
  std::vector<TDataModule*> idle_modules_;
  std::vector<std::unique_ptr<TDataModule>> owned_modules_;
};

// A CGI or WinCGI program's main block: starts the application on the
// front end, registers the module class, runs the one request. Always
// returns 0.
int RunGatewayProgram(TFrontEnd& front_end, const TDataModuleClass& module_class, int argc,
                      char** argv);

}  // namespace kupec
