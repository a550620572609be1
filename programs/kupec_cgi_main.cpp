// The shop as a CGI program: one process per HTTP request. Started with a
// listening socket as its standard input, as FastCGI process managers start
// their workers, it is a FastCGI worker instead and serves request after
// request. A connected socket (as Apache's mod_cgid passes the request) is
// still CGI.
#include "gateway/application.h"
#include "platform/listening_socket.h"
#include "platform/raw_io.h"
#include "shop/shop_confinement.h"
#include "shop/web_module.h"

int main(int argc, char** argv) {
  // Before any request is read, and for a worker once it holds its socket
  // (its standard input): from here on the kernel holds the process to the
  // carts and the name-service files.
  kupec::ConfineShopProcess();
  if (kupec::IsListeningSocket(kupec::kStandardInput)) {
    return kupec::RunFastCGIWorker(kupec::TWebModule1::Class, argc, argv);
  }
  return kupec::RunGatewayProgram(true, kupec::TWebModule1::Class, argc, argv);
}
