// The shop module: its six actions and their handlers.
#pragma once

#include "dispatch/web_dispatcher.h"

namespace kupec {

class TWebModule1 : public TWebModule {
 public:
  explicit TWebModule1(TComponent* owner);

  static const TDataModuleClass Class;

  // Add to cart (POST /VhoditDoKosiku).
  void WebModule1WebActionItem1Action(TObject& Sender, TWebRequest& Request, TWebResponse& Response,
                                      bool& Handled);
  // Catalog page (the default action).
  void WebModule1WebActionItem2Action(TObject& Sender, TWebRequest& Request, TWebResponse& Response,
                                      bool& Handled);
  // Cart view (POST /InformaceOKosiku).
  void WebModule1WebActionItem3Action(TObject& Sender, TWebRequest& Request, TWebResponse& Response,
                                      bool& Handled);
  // Removal, then the cart view (POST /VymazKosik).
  void WebModule1WebActionItem4Action(TObject& Sender, TWebRequest& Request, TWebResponse& Response,
                                      bool& Handled);
  // SET payment initiation (POST /PlatitSETem).
  void WebModule1WebActionItem5Action(TObject& Sender, TWebRequest& Request, TWebResponse& Response,
                                      bool& Handled);
  // Success page (/Uspech, any method).
  void WebModule1WebActionItem6Action(TObject& Sender, TWebRequest& Request, TWebResponse& Response,
                                      bool& Handled);

  // The catalog page of item index (1..23).
  std::string RenderCatalogPage(int32_t index) const;
};

}  // namespace kupec
