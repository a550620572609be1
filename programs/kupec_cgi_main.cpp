// The shop as a CGI program: one process per HTTP request. Started with a
// listening socket as its standard input (as FastCGI process managers start
// their workers), or with one passed by the service manager, it is a
// FastCGI worker instead and serves request after request. A connected
// socket (as Apache's mod_cgid passes the request) is still CGI.
#include <string>
#include <vector>

#include "gateway/application.h"
#include "gateway/cgi_front_end.h"
#include "gateway/fastcgi_worker.h"
#include "platform/environment.h"
#include "platform/error_log.h"
#include "platform/listening_socket.h"
#include "platform/raw_io.h"
#include "shop/shop_confinement.h"
#include "shop/shop_settings.h"
#include "shop/web_module.h"

int main(int argc, char** argv) {
  const bool worker =
      kupec::IsListeningSocket(kupec::kStandardInput) || kupec::TakeServiceManagerSocket();
  // Before any request is read, and for a worker once it holds its socket
  // (its standard input): from here on the kernel holds the process to the
  // carts and the name-service files.
  kupec::ConfineShopProcess(worker ? kupec::TShopProcessLife::kManyRequests
                                   : kupec::TShopProcessLife::kOneRequest);
  if (argc > 0) kupec::NameLoggingProgram(argv[0]);
  const std::vector<std::string> problems =
      kupec::SettingProblems([](std::string_view name) { return kupec::EnvironmentValue(name); });
  for (const std::string& problem : problems) kupec::LogLine(problem);
  if (worker) {
    // A worker with a bad setting would fail request after request.
    if (!problems.empty()) {
      kupec::LogLine("the FastCGI worker does not start while a setting is wrong");
      return 1;
    }
    return kupec::RunFastCGIWorker(kupec::TWebModule1::Class, argc, argv,
                                   kupec::CartDirectoryChange);
  }
  kupec::TCGIFrontEnd front_end;
  return kupec::RunGatewayProgram(front_end, kupec::TWebModule1::Class, argc, argv);
}
