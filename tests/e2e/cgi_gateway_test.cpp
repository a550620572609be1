// The CGI program run as a web server runs it.
#include <gtest/gtest.h>

#include "tests/support/program_run.h"

namespace kupec::testing {
namespace {

TEST(CgiGateway, FailingRequestGivesTheErrorPageAndExitCodeZero) {
  ScratchSite site;
  ProgramRun run;
  run.program = KUPEC_CGI_PROGRAM;
  run.working_directory = site.Path();
  run.environment = {{"REQUEST_METHOD", "POST"},
                     {"SERVER_PROTOCOL", "HTTP/1.0"},
                     {"PATH_INFO", "/VhoditDoKosiku"},
                     {"HTTP_HOST", "shop.test"},
                     {"CONTENT_LENGTH", "6"}};
  run.input = "a=%zz&";
  ProgramResult result = RunProgram(run);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.output.starts_with("Status: 500 ")) << result.output;
  EXPECT_NE(result.output.find("Content-Type: text/html\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kupec::testing
