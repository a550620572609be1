// How the process meets its server, chosen by each program's main block and
// handed to the application.
#pragma once

namespace kupec {

enum class TTransport {
  kCGI,     // one request: the environment and the standard streams
  kWinCGI,  // one request: the profile, content and output files named by
            // the first three arguments
  kFastCGI  // request after request on connections the worker accepts
};

}  // namespace kupec
