/*
 * Offers a request to the before hook, then to the actions in their stored order until one handles
 * it, and finally to a default item.
 */
#include "dispatch/web_dispatcher.h"

namespace kupec {

bool TCustomWebDispatcher::RouteRequest(TWebRequest& request, TWebResponse& response) {
  request_ = &request;
  response_ = &response;
  TWebActionItem* default_item = nullptr;

  bool handled = false;
  if (before_dispatch_) before_dispatch_(*this, request, response, handled);
  if (response.IsSent()) handled = true;

  for (const auto& item : actions_) {
    if (handled) break;
    handled = item->TryAction(request, response, false);
    // Each default passed replaces the one before, so the last one gets the fallback try.
    if (item->Default()) default_item = item.get();
  }
  if (!handled && default_item != nullptr) {
    handled = default_item->TryAction(request, response, true);
  }

  if (handled && !response.IsSent() && after_dispatch_) {
    after_dispatch_(*this, request, response, handled);
  }
  return handled;
}

}  // namespace kupec
