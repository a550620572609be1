// The shop as a CGI program: one process per HTTP request.
#include "gateway/application.h"
#include "shop/web_module.h"

int main(int argc, char** argv) {
  return kupec::RunGatewayProgram(true, kupec::TWebModule1::Class, argc, argv);
}
