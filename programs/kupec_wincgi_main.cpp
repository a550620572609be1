// The shop as a WinCGI program: the server passes the request in a profile
// file and a content file and reads the response from an output file, whose
// names are the first three arguments.
#include "gateway/application.h"
#include "shop/web_module.h"

int main(int argc, char** argv) {
  return kupec::RunGatewayProgram(false, kupec::TWebModule1::Class, argc, argv);
}
