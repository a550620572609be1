// The FastCGI worker's main loop: connections accepted on the listening
// socket, each read and written without waiting on it, their requests
// served one at a time, in turn, once they arrived whole.
#pragma once

#include <functional>
#include <string>

#include "dispatch/component.h"

namespace kupec {

// Asked by a worker before each connection and request: a reason to give
// way to a fresh process (one line for the log), or empty to go on.
using WorkerOutdatedCheck = std::function<std::string()>;

// A FastCGI worker's main block: accepts connections on the listening socket
// that is its standard input and serves their requests, one at a time,
// until SIGTERM (it then accepts no more, and serves what arrives on the
// connections it accepted first) or until outdated gives a reason (it ends
// at once). Returns 0 then; 1 when the socket
// fails or KUPEC_FASTCGI_REQUEST_WAIT is no time.
int RunFastCGIWorker(const TDataModuleClass& module_class, int argc, char** argv,
                     const WorkerOutdatedCheck& outdated = {});

}  // namespace kupec
