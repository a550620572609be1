// The dispatcher: chooses one action for a request by method and path and
// runs it; the default action answers what no other action takes.
#pragma once

#include <span>
#include <string_view>

#include "dispatch/action_item.h"
#include "dispatch/component.h"

namespace kupec {

class TCustomWebDispatcher : public TDataModule {
 public:
  using TDataModule::TDataModule;

  TWebActionItems& Actions() noexcept { return actions_; }
  void SetBeforeDispatch(THTTPMethodEvent hook) { before_dispatch_ = std::move(hook); }
  void SetAfterDispatch(THTTPMethodEvent hook) { after_dispatch_ = std::move(hook); }

  // True when an action handled the request.
  bool RouteRequest(TWebRequest& request, TWebResponse& response);

  TWebRequest* Request() const noexcept { return request_; }
  TWebResponse* Response() const noexcept { return response_; }
  // Called when the request is over: a module kept for the next request
  // must not point at this one's request and response.
  void ForgetRequest() noexcept { request_ = nullptr, response_ = nullptr; }

 private:
  TWebActionItems actions_;
  THTTPMethodEvent before_dispatch_;
  THTTPMethodEvent after_dispatch_;
  TWebRequest* request_ = nullptr;
  TWebResponse* response_ = nullptr;
};

// One row of a module's stored action table.
template <class Module>
struct TActionRow {
  std::string_view Name;
  TMethodType MethodType;
  std::string_view PathInfo;
  bool Default;
  void (Module::*OnAction)(TObject& Sender, TWebRequest& Request, TWebResponse& Response,
                           bool& Handled);
};

class TWebModule : public TCustomWebDispatcher {
 public:
  using TCustomWebDispatcher::TCustomWebDispatcher;

 protected:
  // Loads the stored action table, in stored order, binding the handlers to
  // this instance. A module without a stored table cannot be created.
  template <class Module>
  void LoadActionTable(std::span<const TActionRow<Module>> rows, std::string_view class_name) {
    if (rows.empty()) throw EResNotFound(QuotedMessage("Resource ", class_name, " not found"));
    Module* self = static_cast<Module*>(this);
    for (const TActionRow<Module>& row : rows) {
      TWebActionItem& item = Actions().Add();
      item.SetName(row.Name);
      item.SetMethodType(row.MethodType);
      item.SetPathInfo(row.PathInfo);
      if (row.Default) item.SetDefault(true);
      if (row.OnAction != nullptr) {
        auto handler = row.OnAction;
        item.SetOnAction([self, handler](TObject& sender, TWebRequest& request,
                                         TWebResponse& response, bool& handled) {
          (self->*handler)(sender, request, response, handled);
        });
      }
    }
  }
};

}  // namespace kupec
