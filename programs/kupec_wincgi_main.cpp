// The shop as a WinCGI program: the server passes the request in a profile
// file and a content file and reads the response from an output file, whose
// names are the first three arguments.
#include "gateway/application.h"
#include "gateway/wincgi_front_end.h"
#include "gateway/wincgi_request.h"
#include "shop/shop_confinement.h"
#include "shop/web_module.h"

int main(int argc, char** argv) {
  auto argument = [argc, argv](int i) {
    return i < argc && argv[i] != nullptr ? std::string_view(argv[i]) : std::string_view();
  };
  // Once the three files are known, the process is held to them and the
  // carts before the request is read.
  const kupec::TWinCGIFiles files =
      kupec::PrepareWinCGIFiles(argument(1), argument(2), argument(3));
  kupec::ConfineShopProcess(kupec::TShopProcessLife::kOneRequest, files.read, files.write);
  kupec::TWinCGIFrontEnd front_end(argument(1), argument(2), argument(3));
  return kupec::RunGatewayProgram(front_end, kupec::TWebModule1::Class, argc, argv);
}
