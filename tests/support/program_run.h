// Runs a built program as a web server does: a clean environment holding only
// the given variables, the body on standard input (whole, or a few bytes at a
// time), a chosen working directory; collects standard output and the exit
// status. Through FastCGI the same request goes to a long-lived worker of
// the program in that directory: the variables as PARAMS, the body as STDIN,
// standard output from STDOUT and the exit status from END_REQUEST.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kupec::testing {

enum class Transport { kCGI, kFastCGI };
// "CGI" or "FastCGI", for the names of parameterised tests.
std::string TransportName(Transport transport);

struct ProgramRun {
  std::string program;                 // path of the executable
  std::vector<std::string> arguments;  // after the program's name
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input;              // written to standard input
  size_t input_piece = 0;         // >0: write in pieces of this size
  std::string working_directory;  // empty: the current one
  Transport transport = Transport::kCGI;
};

struct ProgramResult {
  std::string output;  // standard output, byte for byte
  std::string error;   // standard error
  int exit_code = -1;  // -1 when the program did not exit normally
};

// Through FastCGI, the workers of a program in a directory stay running for
// the next request; the ScratchSite of that directory stops them (and
// fails the test if one does not exit with 0).

ProgramResult RunProgram(const ProgramRun& run);

// A fresh scratch directory (removed with the object) holding an empty Hosts/.
// Stops the FastCGI workers started for requests in that directory.
void StopFastCGIWorkersIn(const std::string& working_directory);

class ScratchSite {
 public:
  ScratchSite();
  ~ScratchSite();
  ScratchSite(const ScratchSite&) = delete;
  ScratchSite& operator=(const ScratchSite&) = delete;
  const std::string& Path() const { return path_; }
  std::string HostsPath() const { return path_ + "/Hosts"; }
  // Whole file content, or an empty text with exists=false.
  std::string ReadFile(const std::string& relative, bool* exists = nullptr) const;
  // Makes the directories on the way as needed.
  void WriteFile(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace kupec::testing
