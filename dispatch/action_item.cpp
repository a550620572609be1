/*
 * Matches a request against one action's enabled state, method and path before running its
 * handler, while the setters walk the shared collection to keep defaults and names from clashing.
 */
#include "dispatch/action_item.h"

#include <algorithm>

#include "platform/ascii.h"
#include "platform/exceptions.h"

namespace kupec {
void TWebActionItem::SetDefault(bool value) {
  if (value) {
    for (const auto& item : collection_) item->default_ = false;
  }
  // Set after the loop, which clears this item's flag too.
  default_ = value;
}

void TWebActionItem::SetName(std::string_view value) {
  for (const auto& item : collection_) {
    if (item.get() != this && SameIgnoringAsciiCase(item->name_, value)) {
      throw Exception(QuotedMessage("Duplicate action name '", value, "'"));
    }
  }
  name_ = value;
}

void TWebActionItem::SetPathInfo(std::string_view value) {
  std::string path(value);
  std::replace(path.begin(), path.end(), '\\', '/');
  // For example, shop\list becomes /shop/list; an empty path stays empty.
  if (!path.empty() && path[0] != '/') path.insert(path.begin(), '/');
  if (!SameIgnoringAsciiCase(path, path_info_)) mask_ = TMask(path);
  path_info_ = std::move(path);
}

bool TWebActionItem::TryAction(TWebRequest& request, TWebResponse& response, bool run_as_default) {
  bool result = false;
  // A default item run as default skips all three checks, even the enabled one.
  if (!(default_ && run_as_default)) {
    if (!enabled_) return false;
    if (method_type_ != TMethodType::mtAny && method_type_ != request.MethodKind()) return false;
    if (!mask_.Matches(request.StringVariable(kPathInfoVariable))) return false;
  }
  if (on_action_) {
    // The handler gets this by reference and can set it to false to decline the request.
    result = true;
    on_action_(*this, request, response, result);
  }
  return result;
}

TWebActionItem& TWebActionItems::Add() {
  // Held by pointer, so returned references survive the vector's growth.
  items_.push_back(std::make_unique<TWebActionItem>(*this));
  return *items_.back();
}

}  // namespace kupec
