/*
 * Runs the shop's own setting parsers over the texts that lookup returns and gathers the messages
 * of those that throw. The parsed values are dropped, so an empty result means that no setting was
 * refused.
 */
#include "shop/shop_settings.h"

#include "platform/exceptions.h"
#include "shop/cart_owner.h"
#include "shop/order_limits.h"
#include "shop/public_url.h"
#include "shop/shop_confinement.h"
#include "web/operator_settings.h"

namespace kupec {

std::vector<std::string> SettingProblems(
    const std::function<std::string(std::string_view)>& lookup) {
  std::vector<std::string> problems;
  // Each check is the one the shop applies when it uses the setting.
  auto check = [&](auto&& parse) {
    try {
      parse();
    } catch (const Exception& error) {
      // Caught for each setting apart, so one refusal does not hide the next.
      problems.push_back(error.Message());
    }
  };
  check([&] { CartNamingFromText(lookup(kCartNamingSetting)); });
  for (const auto& limit : {std::pair{kBodyLimitSetting, kDefaultBodyLimit},
                            std::pair{kFieldLimitSetting, kDefaultFieldLimit},
                            std::pair{kProductLimitSetting, kDefaultProductLimit},
                            std::pair{kCartLimitSetting, kDefaultCartLimit}}) {
    check([&] { LimitFromText(limit.first, lookup(limit.first), limit.second); });
  }
  check([&] { RequestWaitFromText(lookup(kRequestWaitSetting)); });
  check([&] { PublicUrlFromText(lookup(kPublicUrlSetting)); });
  // No parser throws for this one: ConfineShopProcess only compares it with "report", so without
  // this test a misspelt value would silently act as if unset.
  const std::string report = lookup(kConfinementReportSetting);
  if (!report.empty() && report != "report") {
    std::string message = QuotedMessage("The setting ", kConfinementReportSetting, "='");
    message.append(report).append("' is not report");
    problems.push_back(std::move(message));
  }
  return problems;
}

}  // namespace kupec
