// Temporary: the shop's handlers until the shop lands. Each request fails
// with a clear error page.
#include "platform/exceptions.h"
#include "shop/web_module.h"

namespace kupec {

int32_t CurrentItem = 0;

#define KUPEC_PENDING(Handler)                                                      \
  void TWebModule1::Handler(TObject&, TWebRequest&, TWebResponse&, bool&) {         \
    throw Exception("This action is not available yet");                           \
  }
KUPEC_PENDING(WebModule1WebActionItem1Action)
KUPEC_PENDING(WebModule1WebActionItem2Action)
KUPEC_PENDING(WebModule1WebActionItem3Action)
KUPEC_PENDING(WebModule1WebActionItem4Action)
KUPEC_PENDING(WebModule1WebActionItem5Action)
KUPEC_PENDING(WebModule1WebActionItem6Action)
std::string TWebModule1::RenderCatalogPage(int32_t) const { return {}; }

}  // namespace kupec
