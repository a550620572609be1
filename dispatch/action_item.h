// One action of a dispatcher: which requests it takes (method and path mask)
// and the handler that answers them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/component.h"
#include "dispatch/path_mask.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace kupec {

// Sender is the action item (or the dispatcher, for its hooks); Handled is
// true on entry for actions.
using THTTPMethodEvent = std::function<void(TObject& Sender, TWebRequest& Request,
                                            TWebResponse& Response, bool& Handled)>;

class TWebActionItems;

class TWebActionItem : public TObject {
 public:
  explicit TWebActionItem(TWebActionItems& collection) : collection_(collection) {}

  bool Default() const noexcept { return default_; }
  void SetDefault(bool value);  // at most one default per collection
  bool Enabled() const noexcept { return enabled_; }
  void SetEnabled(bool value) noexcept { enabled_ = value; }
  TMethodType MethodType() const noexcept { return method_type_; }
  void SetMethodType(TMethodType value) noexcept { method_type_ = value; }
  const std::string& Name() const noexcept { return name_; }
  void SetName(std::string_view value);  // unique in the collection, case ignored
  const std::string& PathInfo() const noexcept { return path_info_; }
  void SetPathInfo(std::string_view value);
  const THTTPMethodEvent& OnAction() const noexcept { return on_action_; }
  void SetOnAction(THTTPMethodEvent handler) { on_action_ = std::move(handler); }

  // Runs the handler when the item fits the request (or unconditionally for
  // the default item run as default). The Handled value, or false.
  bool TryAction(TWebRequest& request, TWebResponse& response, bool run_as_default);

 private:
  TWebActionItems& collection_;
  bool default_ = false;
  bool enabled_ = true;
  TMethodType method_type_ = TMethodType::mtAny;
  std::string name_;
  std::string path_info_;
  TMask mask_;
  THTTPMethodEvent on_action_;
};

class TWebActionItems {
 public:
  TWebActionItem& Add();
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  TWebActionItem& Items(int index) { return *items_.at(static_cast<size_t>(index)); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::unique_ptr<TWebActionItem>> items_;
};

}  // namespace kupec
