// When a FastCGI worker cannot serve as it is, it ends and its supervisor
// starts a fresh one: the carts' directory replaced under a confined worker,
// or a setting no request could be served with.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "tests/reliability/shop_requests.h"
#include "tests/support/fastcgi_client.h"

namespace kupec::reliability {
namespace {

using namespace std::chrono_literals;
using testing::FastCGIAnswer;
using testing::FastCGIConnection;
using testing::FastCGIWorkers;
namespace fs = std::filesystem;

// Runs the shop program as a FastCGI worker and checks when it ends by itself, with the test in
// the supervisor's place: it reaps the worker and starts the next. The first test changes the
// Hosts directory under a serving worker, in the ways DirectoryChanges lists; the second starts
// workers with one bad setting each. LandlockInForce decides whether the first can run: called
// without attributes, the system call returns the kernel's Landlock version, or a negative value
// where there is none.
bool LandlockInForce() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U << 0) > 0;
}

struct DirectoryChange {
  std::string name;
  bool hosts_at_start;
  std::function<void(const ScratchSite&)> change;
  bool mounted = false;  // Hosts/ a tmpfs of its own from the start (needs root)
};

void MountTmpfs(const std::string& path) {
  ASSERT_EQ(::mount("kupec-carts", path.c_str(), "tmpfs", 0, "mode=0755"), 0)
      << std::strerror(errno);
}

std::vector<DirectoryChange> DirectoryChanges() {
  return {
      {"moved aside and made anew", true,
       [](const ScratchSite& site) {
         fs::rename(site.HostsPath(), site.Path() + "/Hosts.old");
         fs::create_directory(site.HostsPath());
       }},
      {"a link re-pointed", true,
       [](const ScratchSite& site) {
         // Hosts becomes a link to another directory, as a remount on another
         // disk or a shared volume shows it.
         fs::rename(site.HostsPath(), site.Path() + "/carts-a");
         fs::create_directory(site.Path() + "/carts-b");
         fs::create_directory_symlink("carts-b", site.HostsPath());
       }},
      {"made after the worker started", false,
       [](const ScratchSite& site) { fs::create_directory(site.HostsPath()); }},
      // The same device and inode, and an old-style mount id that a remount
      // takes again: only the mount's unique id tells.
      {"unmounted and mounted again", true,
       [](const ScratchSite& site) {
         ASSERT_EQ(::umount2(site.HostsPath().c_str(), 0), 0) << std::strerror(errno);
         MountTmpfs(site.HostsPath());
       },
       true},
  };
}

TEST(WorkerGivesWay, ACartsDirectoryReplacedUnderItIsServedByTheNextWorker) {
  if (!LandlockInForce()) GTEST_SKIP() << "no Landlock: a worker serves whatever Hosts names";
  for (const DirectoryChange& change : DirectoryChanges()) {
    SCOPED_TRACE(change.name);
    if (change.mounted && ::geteuid() != 0) {
      std::cerr << "NOT RUN: " << change.name << ": mounting needs root\n";
      continue;
    }
    ScratchSite site;
    if (!change.hosts_at_start) fs::remove_all(site.HostsPath());
    if (change.mounted) MountTmpfs(site.HostsPath());
    FastCGIWorkers workers(KUPEC_CGI_PROGRAM, site.Path(), 0);
    workers.LogErrorsTo(site.Path() + "/worker.log");
    const pid_t first = workers.Start();
    const ProgramRun catalog = ProgramRunFor(site.Path(), PostRequest("", "posun=Mines"));
    ASSERT_TRUE(workers.Ask(catalog.environment, catalog.input).ended);
    change.change(site);

    // The request that comes next waits for the fresh worker: none fails.
    const ProgramRun add = ProgramRunFor(site.Path(), AddRequest("Mines", "2"));
    FastCGIConnection connection(workers.Address());
    ASSERT_TRUE(connection.Send(testing::RequestRecords(1, add.environment, add.input)));
    EXPECT_EQ(workers.ReapWithin(first, 3000), 0);
    workers.Start();
    const FastCGIAnswer answer = connection.Receive(1, 5000);
    EXPECT_TRUE(answer.out.starts_with("Status: 200 OK\r\n")) << answer.out.substr(0, 200);
    EXPECT_EQ(CompleteEntries(site.ReadFile("Hosts/" + std::string(kHost))),
              std::optional(std::vector<Entry>{MinesEntry(2)}));
    const std::string log = site.ReadFile("worker.log");
    EXPECT_NE(log.find("; this worker ends so that a fresh one takes its place\n"),
              std::string::npos)
        << log;
    if (change.mounted) {
      workers.Stop();
      EXPECT_EQ(::umount2(site.HostsPath().c_str(), 0), 0) << std::strerror(errno);
    }
  }
}

TEST(WorkerGivesWay, AWorkerWithABadSettingRefusesToStart) {
  ScratchSite site;
  struct Bad {
    const char* name;
    const char* value;
  };
  for (const Bad& bad :
       {Bad{"KUPEC_CARTS", "bogus"}, Bad{"KUPEC_BODY_LIMIT", "16k"},
        Bad{"KUPEC_FASTCGI_REQUEST_WAIT", "-5"},
        Bad{"KUPEC_PUBLIC_URL", "https://shop.example/path"}, Bad{"KUPEC_CONFINEMENT", "yes"}}) {
    SCOPED_TRACE(bad.name);
    FastCGIWorkers workers(KUPEC_CGI_PROGRAM, site.Path(), 0, {{bad.name, bad.value}});
    // The cases share one site, so each gets a log of its own; otherwise messages from an earlier
    // case could mix with the text searched below.
    const std::string log = std::string(bad.name) + ".log";
    workers.LogErrorsTo(site.Path() + "/" + log);
    const pid_t worker = workers.Start();
    // No request is sent: the worker must end on its own with status 1, unlike the 0 of one that
    // gives way. For the second case the log must contain "The setting KUPEC_BODY_LIMIT='16k'".
    EXPECT_EQ(workers.ReapWithin(worker, 5000), 1);
    const std::string text = site.ReadFile(log);
    EXPECT_NE(text.find(std::string("The setting ") + bad.name + "='" + bad.value + "'"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("does not start while a setting is wrong"), std::string::npos);
  }
}

}  // namespace
}  // namespace kupec::reliability
