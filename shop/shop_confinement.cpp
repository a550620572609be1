#include "shop/shop_confinement.h"

#include "platform/confinement.h"
#include "platform/environment.h"
#include "platform/raw_io.h"
#include "platform/system_call_filter.h"
#include "shop/cart_store.h"

namespace kupec {
namespace {

// What the C library reads to find this machine's address: the switch that
// names the sources, the hosts file, and the resolver's settings. (A static
// program has the "files" and "dns" sources built in; other sources would
// be libraries to load, which confinement does not allow.)
const char* const kNameServiceFiles[] = {"/etc/nsswitch.conf", "/etc/hosts", "/etc/host.conf",
                                         "/etc/resolv.conf"};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

}  // namespace

void ConfineShopProcess(const std::vector<std::string>& read_files,
                        const std::vector<std::string>& write_files) {
  TConfinementRules rules;
  rules.file_trees.emplace_back(kCartDirectoryName);
  rules.read_files.assign(std::begin(kNameServiceFiles), std::end(kNameServiceFiles));
  rules.read_files.insert(rules.read_files.end(), read_files.begin(), read_files.end());
  rules.write_files = write_files;
  // The leak checker of a sanitizer build reads the process's own maps at
  // exit.
  if (kSanitizerBuild) rules.read_trees.emplace_back("/proc");
  const TConfinementOutcome outcome = ConfineProcess(rules);
  // Then the calls Landlock does not govern. A sanitizer's leak checker
  // traces the process at exit from a helper that shares its memory.
  TSystemCallFilterRules filter_rules;
  filter_rules.allow_tracing_of_itself = kSanitizerBuild;
  const TSystemCallFilterOutcome filter = FilterSystemCalls(filter_rules);
  if (outcome.in_force && filter.in_force &&
      EnvironmentValue(kConfinementReportSetting) != "report") {
    return;
  }
  std::string line = "Kupec: confinement ";
  line.append(DescribeConfinement(outcome, filter)).append("\n");
  WriteFully(kStandardError, line.data(), line.size());
}

}  // namespace kupec
