// The shop program as a FastCGI worker: started with a listening socket as
// its standard input it serves request after request in one process, with
// the bytes the CGI program writes for each.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/reliability/shop_requests.h"
#include "tests/support/fastcgi_client.h"

namespace kupec::reliability {
namespace {

using testing::FastCGIAnswer;
using testing::FastCGIWorkers;

// Catalog pages, adds, views, removals, payments, the success page and
// error pages, mixed so that each kind follows every other.
std::vector<ShopRequest> MixedSequence(size_t count) {
  const std::vector<std::string> products = {"Mines", "BSE Mk II", "Gun Coolant Mk IV",
                                             "Warp Shield", "Snipe Missile"};
  const std::vector<std::string> items = {"Afterburner Enhancer", "Mines", "Flux Beam",
                                          "Hellraiser Torpedo", "Zzz"};
  std::vector<ShopRequest> requests;
  for (size_t i = 0; requests.size() < count; ++i) {
    requests.push_back(PostRequest("", "posun=" + items[i % items.size()]));
    requests.push_back(AddRequest(products[i % products.size()], std::to_string(i % 7 + 1)));
    requests.push_back(ViewRequest());
    if (i % 3 == 2) requests.push_back(RemovalRequest({0, static_cast<int>(i % 4)}));
    if (i % 5 == 4) requests.push_back(PaymentRequest());
    if (i % 4 == 1) {
      ShopRequest success;
      success.method = "GET";
      success.path_info = "/Uspech";
      requests.push_back(success);
    }
    // Error pages: an undecodable quantity, a Host that names no cart.
    if (i % 6 == 3) requests.push_back(AddRequest("Mines", "1%zz"));
    if (i % 6 == 5) {
      ShopRequest bad_host = ViewRequest();
      bad_host.host = "../outside";
      requests.push_back(bad_host);
    }
  }
  requests.resize(count);
  return requests;
}

TEST(FastCGIWorker, OneWorkerServesALongMixedSequenceWithTheCGIBytes) {
  ScratchSite cgi_site;
  ScratchSite fastcgi_site;
  FastCGIWorkers worker(KUPEC_CGI_PROGRAM, fastcgi_site.Path());
  const pid_t pid = worker.Pids().front();
  const std::vector<ShopRequest> requests = MixedSequence(400);
  size_t error_pages = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const ProgramResult cgi = Send(cgi_site.Path(), requests[i]);
    const ProgramRun run = ProgramRunFor(fastcgi_site.Path(), requests[i]);
    const FastCGIAnswer fastcgi = worker.Ask(run.environment, run.input);
    ASSERT_TRUE(fastcgi.ended) << "request " << i;
    EXPECT_EQ(fastcgi.app_status, 0u);
    EXPECT_EQ(fastcgi.protocol_status, testing::fcgi::kRequestComplete);
    ASSERT_EQ(fastcgi.out, cgi.output)
        << "request " << i << ": " << requests[i].path_info << " " << requests[i].body;
    EXPECT_EQ(fastcgi_site.ReadFile("Hosts/shared.test"), cgi_site.ReadFile("Hosts/shared.test"))
        << "request " << i;
    if (cgi.output.starts_with("Status: 500 ")) ++error_pages;
  }
  EXPECT_GT(error_pages, 10u);
  // All of it in the one process, which ends with 0 when told to.
  EXPECT_EQ(worker.Pids(), std::vector<pid_t>{pid});
  EXPECT_EQ(worker.Stop(), std::vector<int>{0});
}

}  // namespace
}  // namespace kupec::reliability
