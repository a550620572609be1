#include "gateway/fastcgi_worker.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "gateway/application.h"
#include "gateway/error_page.h"
#include "gateway/fastcgi_connection.h"
#include "gateway/fastcgi_front_end.h"
#include "gateway/worker_connections.h"
#include "platform/environment.h"
#include "platform/error_log.h"
#include "platform/exceptions.h"
#include "platform/listening_socket.h"
#include "platform/process_heap.h"
#include "platform/raw_io.h"
#include "platform/stop_signal.h"
#include "platform/supervisor_ready.h"
#include "web/operator_settings.h"

namespace kupec {

namespace {

// Free memory a worker keeps at its heap's top between requests.
constexpr size_t kWorkerKeptMemory = 64 << 20;

// The reason a worker should give way to a fresh process, logged; false
// when there is none.
bool Outdated(const WorkerOutdatedCheck& outdated) {
  if (!outdated) return false;
  const std::string reason = outdated();
  if (reason.empty()) return false;
  LogLine(reason + "; this worker ends so that a fresh one takes its place");
  return true;
}

void ReportSocketFailure(const char* what) {
  LogError("EInOutError", QuotedMessage(what, std::strerror(errno), ""));
}

}  // namespace

int RunFastCGIWorker(const TDataModuleClass& module_class, int argc, char** argv,
                     const WorkerOutdatedCheck& outdated) {
  ::signal(SIGPIPE, SIG_IGN);
  KeepFreedMemoryForReuse(kWorkerKeptMemory);
  if (argc > 0) NameLoggingProgram(argv[0]);
  TStopSignal stop;
  AcceptWithoutBlocking(kStandardInput);
  try {
    const std::chrono::milliseconds request_wait =
        RequestWaitFromText(EnvironmentValue(kRequestWaitSetting));
    TFastCGIFrontEnd front_end;
    TCGIXApplication application(front_end);
    application.Initialize();
    application.RegisterModuleClass(module_class);
    // The program's main block confined the process before this (see
    // shop/shop_confinement.h): the worker held its socket already.
    TWorkerConnections connections(request_wait);
    TellSupervisorReady();
    // Told to stop, the worker accepts no more: what waits in the listening
    // socket's queue stays there for the next workers. It still serves what
    // arrives on the connections it accepted, whose server wrote or is
    // writing a request to this very process, closes those that only wait
    // for a next request and the others after their answers; then it ends.
    // Outdated, it serves nothing more, since it would serve it wrongly; it
    // is asked before every accept and request, so that a change met while
    // waiting leaves the next connection to a fresh worker. Once true, true.
    bool outdated_found = false;
    auto is_outdated = [&] {
      outdated_found = outdated_found || Outdated(outdated);
      return outdated_found;
    };
    for (;;) {
      if (is_outdated()) break;
      const bool ending = stop.Requested();
      if (ending) {
        connections.CloseThoseBetweenRequests();
        connections.DropClosed();
        if (connections.Empty()) break;
      }
      switch (connections.Wait(ending ? -1 : kStandardInput, stop.WaitMask())) {
        case TWorkerConnections::Event::kInterrupted:
          continue;
        case TWorkerConnections::Event::kFailed:
          ReportSocketFailure("Cannot wait for connections: ");
          return 1;
        case TWorkerConnections::Event::kReady:
          break;
      }
      if (!ending && connections.ListenerReady() && !stop.Requested() && !is_outdated()) {
        int fd = -1;
        const AcceptResult accepted = AcceptConnection(kStandardInput, stop.WaitMask(), fd);
        if (accepted == AcceptResult::kFailed) {
          ReportSocketFailure("Cannot accept: ");
          return 1;
        }
        if (accepted == AcceptResult::kAccepted) connections.Add(fd);
      }
      connections.Advance();
      // Each request that arrived whole, one at a time, connection by
      // connection in turn.
      for (TFastCGIConnection* connection : connections.WholeRequests()) {
        if (is_outdated()) break;
        if (stop.Requested()) connection->CloseAfterAnswer();
        front_end.Attend(connection);
        application.ServeRequest();
        front_end.Attend(nullptr);
        connection->EndRequest();
      }
      connections.DropClosed();
    }
    application.DestroyHeldModules();
  } catch (const Exception& error) {
    LogError(error.ClassName(), error.Message());
    return 1;
  } catch (const std::exception& error) {
    LogError("Exception", error.what());
    return 1;
  }
  return 0;
}

}  // namespace kupec
