/*
 * Ties request paths to handlers through one constant table, which the constructor loads into each
 * new module. Code that holds only Class can create the module through CreateWebModule1 without
 * naming its type. The catalog row alone has an empty path and its flag set to true.
 */
#include "shop/web_module.h"

#include <array>

namespace kupec {
namespace {

using Row = TActionRow<TWebModule1>;
using enum TMethodType;

// The stored action table, in stored order: the default catalog page first.
constexpr std::array<Row, 6> kActionTable = {{
    {"WebActionItem2", mtAny, "", true, &TWebModule1::WebModule1WebActionItem2Action},
    {"WebActionItem1", mtPost, "/VhoditDoKosiku", false,
     &TWebModule1::WebModule1WebActionItem1Action},
    {"WebActionItem3", mtPost, "/InformaceOKosiku", false,
     &TWebModule1::WebModule1WebActionItem3Action},
    {"WebActionItem4", mtPost, "/VymazKosik", false, &TWebModule1::WebModule1WebActionItem4Action},
    {"WebActionItem5", mtPost, "/PlatitSETem", false, &TWebModule1::WebModule1WebActionItem5Action},
    {"WebActionItem6", mtAny, "/Uspech", false, &TWebModule1::WebModule1WebActionItem6Action},
}};

std::unique_ptr<TDataModule> CreateWebModule1(TComponent* owner) {
  return std::make_unique<TWebModule1>(owner);
}

}  // namespace

const TDataModuleClass TWebModule1::Class = {"TWebModule1", &CreateWebModule1};

TWebModule1::TWebModule1(TComponent* owner) : TWebModule(owner) {
  // The table has static storage, so the span stays valid however long it is kept.
  LoadActionTable(std::span<const Row>(kActionTable), Class.ClassName);
}

}  // namespace kupec
