// The names in the carts' directory: what a Host value or a visitor id
// becomes, and what a name found there is.
#include "store/cart_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/exceptions.h"
#include "store/cart_side_file.h"

namespace kupec::testing {
namespace {

TEST(CartFileName, NamesTheFileAfterTheHostValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"shop.test", "Hosts/shop.test"},
      {"shop.test:8080", "Hosts/shop.test:8080"},
      {"", "Hosts/"},
      {"...", "Hosts/..."},
      {".hidden", "Hosts/.hidden"},
      {"Shop.Test", "Hosts/Shop.Test"},
  };
  for (const auto& [host, path] : cases) {
    const TCartName name = CartFileName(host);
    EXPECT_EQ(name.Directory(), "Hosts") << host;
    EXPECT_EQ(name.File(), host);
    EXPECT_EQ(name.Path(), path);
  }
}

TEST(VisitorCartFileName, NamesTheFileAfterTheId) {
  const std::string id(32, 'a');
  const TCartName name = VisitorCartFileName(id);
  EXPECT_EQ(name.Directory(), "Hosts");
  EXPECT_EQ(name.File(), "\\visitor." + id);
  EXPECT_EQ(name.Path(), "Hosts/\\visitor." + id);
}

TEST(CartFileName, RefusesNamesThatLeaveTheDirectoryOrNameNoFile) {
  const std::string refused[] = {"a/b", "/etc/passwd", "../x", "a\\b",
                                 "\\",  ".",           "..",   std::string("a\0b", 3)};
  for (const std::string& host : refused) {
    SCOPED_TRACE(host);
    try {
      CartFileName(host);
      ADD_FAILURE() << "accepted";
    } catch (const EInvalidCartName& error) {
      EXPECT_EQ(error.Message(), "The Host value '" + host + "' cannot name a cart file");
    }
  }
}

TEST(CartNames, EveryNameInTheDirectoryHasOneKind) {
  const std::string id(32, 'a');
  struct Case {
    std::string name;
    TCartNameKind kind;
  };
  const Case cases[] = {
      {"shop.test", TCartNameKind::kHostCart},
      {"shop.test:8080", TCartNameKind::kHostCart},
      {"...", TCartNameKind::kHostCart},
      {"\\visitor." + id, TCartNameKind::kVisitorCart},
      {SideFileName("shop.test", SideFileKind::kNewCart, 0), TCartNameKind::kSideFile},
      {SideFileName("shop.test", SideFileKind::kRewrite, 2), TCartNameKind::kSideFile},
      {SideFileName("\\visitor." + id, SideFileKind::kRewrite, 0), TCartNameKind::kSideFile},
      // A backslash at the start and no visitor's form: left by the store
      // (an older form too) or planted; expiry takes it once it has aged.
      {"\\stray", TCartNameKind::kSideFile},
      {"\\add.4242", TCartNameKind::kSideFile},
      {"\\visitor.", TCartNameKind::kSideFile},
      {"\\visitor." + std::string(32, 'A'), TCartNameKind::kSideFile},
      {"\\visitor." + id + "x", TCartNameKind::kSideFile},
      // No Host value holds a backslash, but a name with one further on
      // starts like a Host's cart and is treated as one.
      {"a\\b", TCartNameKind::kHostCart},
      {".", TCartNameKind::kNone},
      {"..", TCartNameKind::kNone},
      {"", TCartNameKind::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyCartName(c.name), c.kind) << c.name;
  }
  // Each name the store makes is of the kind it is made for.
  EXPECT_EQ(ClassifyCartName(CartFileName("shop.test").File()), TCartNameKind::kHostCart);
  EXPECT_EQ(ClassifyCartName(VisitorCartFileName(id).File()), TCartNameKind::kVisitorCart);
}

TEST(CartNames, AVisitorIdIsExactly32LowerCaseHexDigits) {
  EXPECT_TRUE(IsVisitorId("0123456789abcdef0123456789abcdef"));
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(33, 'a'), std::string("0123456789ABCDEF0123456789abcdef"),
        std::string(31, 'a') + "g", std::string(31, 'a') + "/"}) {
    EXPECT_FALSE(IsVisitorId(bad)) << bad;
  }
}

}  // namespace
}  // namespace kupec::testing
