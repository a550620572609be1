// The CGI program, confined as it always is, says on standard error what
// holds it when the server asks (KUPEC_CONFINEMENT=report), and nothing
// otherwise; the cart actions and the payment, with its look-up of this
// machine's address through the resolver, work confined.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "shop/local_host_address.h"
#include "tests/reliability/shop_requests.h"

namespace kupec::reliability {
namespace {

int LandlockAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U << 0);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

ShopRequest Reporting(ShopRequest request) {
  request.variables.emplace_back("KUPEC_CONFINEMENT", "report");
  return request;
}

TEST(ConfinementReport, EachRequestSaysWhatHoldsItAndIsServed) {
  const int abi = LandlockAbi();
  if (abi == 0) GTEST_SKIP() << "no Landlock in this kernel";
  ScratchSite site;
  const std::string address = LocalHostAddress();  // unconfined, as the test runs
  const ShopRequest requests[] = {AddRequest("Mines", "2"), ViewRequest(), PaymentRequest()};
  for (const ShopRequest& request : requests) {
    SCOPED_TRACE(request.path_info);
    const ProgramResult result = Send(site.Path(), Reporting(request));
    const Answer answer = ParseAnswer(result);
    EXPECT_EQ(answer.status, 200) << result.output;
    EXPECT_EQ(answer.exit_code, 0);
    std::string expected_start =
        "Kupec: confinement in force: Landlock ABI " + std::to_string(abi) + ", files only in ";
    EXPECT_TRUE(result.error.starts_with(expected_start)) << result.error;
    EXPECT_NE(result.error.find(abi >= 6 ? ", signals and abstract unix sockets scoped,"
                                         : ", signals and abstract unix sockets not scoped"),
              std::string::npos)
        << result.error;
#if defined(__x86_64__)
    EXPECT_TRUE(result.error.ends_with(", system-call filter in force\n")) << result.error;
#else
    EXPECT_NE(result.error.find(", system-call filter not in force: "), std::string::npos)
        << result.error;
#endif
  }
  // The payment names the address the resolver gives an unconfined process.
  const Answer payment = Ask(site.Path(), PaymentRequest());
  EXPECT_NE(payment.page.find("SET-SET-URL: http://" + address + "/cgi-bin/KupecCGI.exe/"),
            std::string::npos)
      << payment.page;
}

TEST(ConfinementReport, NothingIsSaidUnaskedWhenAllIsInForce) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the system-call filter is not written for this architecture";
#endif
  if (LandlockAbi() == 0) GTEST_SKIP() << "no Landlock in this kernel";
  ScratchSite site;
  const ProgramResult result = Send(site.Path(), ViewRequest());
  EXPECT_EQ(ParseAnswer(result).status, 200);
  EXPECT_EQ(result.error, "");
}

}  // namespace
}  // namespace kupec::reliability
