// The WinCGI program run as a WinCGI server runs it: the request in a
// profile file and a content file, the response read from the output file.
// Each request is also sent to the CGI program; the two must answer with the
// same bytes and leave the same cart behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_run.h"

namespace kupec::testing {
namespace {

// Sends one request to both programs and compares the answers. RunCgi passes it through
// environment variables and standard input, while Profile renders it as ini text that RunWinCgi
// stores next to an optional content file before starting the other program with three paths. Each
// program works in a ScratchSite of its own, so a cart carries over from one request to the next
// but not between the programs. The last two tests start the program themselves, because they need
// other arguments than RunWinCgi passes.
constexpr const char* kHost = "shop.test";

struct ShopRequest {
  const char* label;
  std::string method;
  std::string path_info;
  std::string body;
  std::string shows;  // bytes the shop's answer must contain
};

// The values set here have counterparts in Profile. A change to one must be made in the other too,
// or the byte comparison would set two different requests against each other.
ProgramResult RunCgi(const ScratchSite& site, const ShopRequest& request) {
  ProgramRun run;
  run.program = KUPEC_CGI_PROGRAM;
  run.working_directory = site.Path();
  run.environment = {{"REQUEST_METHOD", request.method},
                     {"SERVER_PROTOCOL", "HTTP/1.0"},
                     {"URL", "/cgi-bin/KupecCGI.exe" + request.path_info},
                     {"QUERY_STRING", ""},
                     {"PATH_INFO", request.path_info},
                     {"HTTP_ACCEPT", "text/html,image/gif"},
                     {"HTTP_HOST", kHost},
                     {"REMOTE_ADDR", "127.0.0.1"},
                     {"SCRIPT_NAME", "/cgi-bin/KupecCGI.exe"},
                     {"SERVER_PORT", "80"}};
  // The type and length are given only with a body, under the same condition as in Profile. The
  // length counts the bytes as sent, with escapes undecoded: "a=%zz&" gives 6.
  if (!request.body.empty()) {
    run.environment.push_back({"CONTENT_TYPE", "application/x-www-form-urlencoded"});
    run.environment.push_back({"CONTENT_LENGTH", std::to_string(request.body.size())});
  }
  run.input = request.body;
  return RunProgram(run);
}

// Builds the request as CRLF-terminated ini text. For a GET of "/Uspech" the Logical Path is
// "/Uspech", the Url is "/cgi-bin/KupecCGI.exe/Uspech", and no content lines appear.
std::string Profile(const ShopRequest& request) {
  std::string profile =
      "[CGI]\r\n"
      "Request Protocol=HTTP/1.0\r\n"
      "Request Method=" +
      request.method +
      "\r\n"
      "Query String=\r\n"
      "Logical Path=" +
      request.path_info +
      "\r\n"
      "Executable Path=/cgi-bin/KupecCGI.exe\r\n"
      "Server Port=80\r\n"
      "Remote Address=127.0.0.1\r\n";
  // These two keys belong to the [CGI] section, so they must be added before the [Accept] header
  // that follows.
  if (!request.body.empty()) {
    profile +=
        "Content Type=application/x-www-form-urlencoded\r\n"
        "Content Length=" +
        std::to_string(request.body.size()) + "\r\n";
  }
  profile +=
      "\r\n[Accept]\r\ntext/html=Yes\r\nimage/gif=Yes\r\n"
      "\r\n[Extra Headers]\r\n"
      "Host=" +
      std::string(kHost) +
      "\r\n"
      "Url=/cgi-bin/KupecCGI.exe" +
      request.path_info + "\r\n";
  return profile;
}

// The files of one WinCGI invocation live in wincgi/ beside Hosts/.
ProgramResult RunWinCgi(const ScratchSite& site, const ShopRequest& request,
                        const std::string& profile_text) {
  std::filesystem::create_directories(site.Path() + "/wincgi");
  site.WriteFile("wincgi/request.ini", profile_text);
  // A body left by an earlier POST must not be there for a later GET, such as the "success"
  // request after a payment. Removing a file that does not exist is no error, so the first request
  // passes here too.
  std::filesystem::remove(site.Path() + "/wincgi/request.content");
  if (!request.body.empty()) site.WriteFile("wincgi/request.content", request.body);
  ProgramRun run;
  run.program = KUPEC_WINCGI_PROGRAM;
  run.working_directory = site.Path();
  // The content path is passed even when no such file was written. The output file is neither
  // created nor cleared here: that is left to the caller, and the error page test depends on it.
  run.arguments = {site.Path() + "/wincgi/request.ini", site.Path() + "/wincgi/request.content",
                   site.Path() + "/wincgi/request.out"};
  return RunProgram(run);
}

TEST(WinCGIProgram, AnswersTheShopsWayWithTheSameBytesAsTheCGIProgram) {
  // The order matters, since each request works on the cart the ones before it left. The first
  // payment expects both the Gun Coolant Mk II and the Mines line; after the removal of entry 0000
  // the second expects Mines alone.
  const ShopRequest requests[] = {
      {"catalog page", "GET", "", "", "<title>T.R.K. - Afterburner Enhancer</title>"},
      // The empty-cart page's form posts back to the request's URL.
      {"empty cart", "POST", "/InformaceOKosiku", "kosik=N%E1kupn%ED+ko%9A%EDk",
       "action=\"/cgi-bin/KupecCGI.exe/InformaceOKosiku\""},
      {"next item", "POST", "", "posun=Gun+Coolant", "<title>T.R.K. - Gun Coolant</title>"},
      {"add", "POST", "/VhoditDoKosiku", "zbozi=Gun+Coolant+Mk+II&pocet=2&kosik=Vhodit+do+kosiku",
       "Gun Coolant Mk II"},
      {"second add", "POST", "/VhoditDoKosiku", "zbozi=Mines&pocet=10&kosik=Vhodit+do+kosiku",
       "Mines"},
      {"cart view", "POST", "/InformaceOKosiku", "kosik=N%E1kupn%ED+ko%9A%EDk",
       "name=\"0001\" value=\"yes\""},
      {"payment", "POST", "/PlatitSETem", "zaplat=Zaplatit+n%E1kup",
       "\r\n\r\nGun Coolant Mk II;2;24000\r\nMines;10;1500\r\n"},
      {"removal", "POST", "/VymazKosik", "0000=yes&vyhod=Vyhodit+z+ko%9A%EDku",
       "<font color=#ffff00>Mines</font>"},
      {"payment after the removal", "POST", "/PlatitSETem", "zaplat=Zaplatit+n%E1kup",
       "\r\n\r\nMines;10;1500\r\n"},
      {"success", "GET", "/Uspech", "", "SETem byla"},
  };
  ScratchSite cgi_site;
  ScratchSite wincgi_site;
  for (const ShopRequest& request : requests) {
    SCOPED_TRACE(request.label);
    const ProgramResult cgi = RunCgi(cgi_site, request);
    const ProgramResult wincgi = RunWinCgi(wincgi_site, request, Profile(request));
    EXPECT_EQ(cgi.exit_code, 0);
    EXPECT_EQ(wincgi.exit_code, 0);
    EXPECT_TRUE(cgi.output.starts_with("Status: 200 OK\r\n")) << cgi.output;
    // Only the CGI answer is searched for the expected text. The comparison with request.out below
    // extends this check to the WinCGI program.
    EXPECT_NE(cgi.output.find(request.shows), std::string::npos) << cgi.output;
    EXPECT_EQ(wincgi.output, "");  // nothing on standard output
    EXPECT_EQ(wincgi.error, "");
    EXPECT_EQ(wincgi_site.ReadFile("wincgi/request.out"), cgi.output);
    // The reads below get pointers to these flags, so the flags can be compared only afterwards.
    // The cart file bears the host's name, which is why both forms of the request must carry the
    // same kHost.
    bool cgi_cart = false;
    bool wincgi_cart = false;
    EXPECT_EQ(wincgi_site.ReadFile(std::string("Hosts/") + kHost, &wincgi_cart),
              cgi_site.ReadFile(std::string("Hosts/") + kHost, &cgi_cart));
    EXPECT_EQ(wincgi_cart, cgi_cart);
    // The next request finds a fresh output file, as a server hands out.
    std::filesystem::remove(wincgi_site.Path() + "/wincgi/request.out");
  }
}

TEST(WinCGIProgram, ErrorPageOverwritesTheOutputFileFromItsFirstByte) {
  // "%zz" is no valid hexadecimal escape; the CGI program is expected to answer it with a status
  // 500 page, which then serves as the model for the other program.
  const ShopRequest failing = {"bad quantity", "POST", "/VhoditDoKosiku", "a=%zz&", ""};
  ScratchSite cgi_site;
  ScratchSite wincgi_site;
  const ProgramResult cgi = RunCgi(cgi_site, failing);
  ASSERT_TRUE(cgi.output.starts_with("Status: 500 ")) << cgi.output;

  // An output file left longer by someone else keeps what lies beyond the page.
  const std::string tail = "\r\nEARLIER BYTES BEYOND THE PAGE";
  std::filesystem::create_directories(wincgi_site.Path() + "/wincgi");
  // The filler is exactly as long as the expected page. For a page of 300 bytes, 300 dots precede
  // the tail: appending would leave the dots in place, and truncating would lose the tail, so
  // either would fail the last comparison.
  wincgi_site.WriteFile("wincgi/request.out", std::string(cgi.output.size(), '.') + tail);
  const ProgramResult wincgi = RunWinCgi(wincgi_site, failing, Profile(failing));
  EXPECT_EQ(wincgi.exit_code, 0);
  EXPECT_EQ(wincgi.output, "");
  EXPECT_EQ(wincgi_site.ReadFile("wincgi/request.out"), cgi.output + tail);
}

TEST(WinCGIProgram, OutputFileNamedOnlyInTheProfile) {
  const ShopRequest request = {"catalog page", "GET", "", "", ""};
  ScratchSite cgi_site;
  ScratchSite wincgi_site;
  const ProgramResult cgi = RunCgi(cgi_site, request);
  std::filesystem::create_directories(wincgi_site.Path() + "/wincgi");
  // The [System] section goes in front of the usual profile, and its Output File is the only place
  // where the output path is given.
  wincgi_site.WriteFile("wincgi/request.ini", "[System]\r\nOutput File=" + wincgi_site.Path() +
                                                  "/wincgi/from-profile.out\r\n" +
                                                  Profile(request));
  ProgramRun run;
  run.program = KUPEC_WINCGI_PROGRAM;
  run.working_directory = wincgi_site.Path();
  // With the profile as the sole argument, neither a content path nor an output path is passed.
  // The request is a GET without a body, so there is no content to hand over.
  run.arguments = {wincgi_site.Path() + "/wincgi/request.ini"};
  const ProgramResult wincgi = RunProgram(run);
  EXPECT_EQ(wincgi.exit_code, 0);
  EXPECT_EQ(wincgi.output, "");
  EXPECT_EQ(wincgi_site.ReadFile("wincgi/from-profile.out"), cgi.output);
}

TEST(WinCGIProgram, FailedConstructionWritesOnlyToStandardError) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    const char* error;
  };
  ScratchSite site;
  std::filesystem::create_directories(site.Path() + "/wincgi");
  site.WriteFile("wincgi/request.ini", Profile({"catalog page", "GET", "", "", ""}));
  const std::string profile = site.Path() + "/wincgi/request.ini";
  // Profile writes no Output File key, so the second case has no output name from either source.
  // The third passes an empty content path and an output path in a folder that is not created; its
  // expected text stops before the file name.
  const Case cases[] = {
      {"no arguments", {}, "EFCreateError: Cannot create file \n"},
      {"no output name", {profile}, "EFCreateError: Cannot create file \n"},
      {"output folder missing",
       {profile, "", site.Path() + "/missing/out"},
       "EFCreateError: Cannot create file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Counts the entries of the whole site, subfolders included. The same count after the run
    // shows that the failed start left no additional file behind, not even in wincgi/.
    const auto before = std::distance(std::filesystem::recursive_directory_iterator(site.Path()),
                                      std::filesystem::recursive_directory_iterator());
    ProgramRun run;
    run.program = KUPEC_WINCGI_PROGRAM;
    run.working_directory = site.Path();
    run.arguments = c.arguments;
    const ProgramResult result = RunProgram(run);
    // The exit code is 0 even for these failures, so the message on standard error is what tells
    // them apart from a success.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(site.Path()),
                            std::filesystem::recursive_directory_iterator()),
              before);
  }
}

}  // namespace
}  // namespace kupec::testing
