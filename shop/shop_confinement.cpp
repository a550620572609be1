#include "shop/shop_confinement.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "platform/confinement.h"
#include "platform/environment.h"
#include "platform/file_handle.h"
#include "platform/inherited_descriptors.h"
#include "platform/raw_io.h"
#include "platform/system_call_filter.h"
#include "store/cart_directory.h"
#include "store/cart_store.h"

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

// statx's mount id that is never used again (Linux 6.8 on), named here for
// older headers. The older id of STATX_MNT_ID goes to the next mount as
// soon as one is unmounted, so a remount of the same disk may show the
// same id, device and inode.
constexpr unsigned kStatxUniqueMountId = 0x4000;

// Which directory a name leads to: the same inode of the same mount, which
// a remount of the same disk is not.
struct DirectoryIdentity {
  uint64_t mount_id;
  uint32_t device_major;
  uint32_t device_minor;
  uint64_t inode;
  bool operator==(const DirectoryIdentity&) const = default;
};

// Of a path, or with an empty path, of the directory descriptor at.
std::optional<DirectoryIdentity> IdentityOf(const char* path, int at = AT_FDCWD) {
  struct statx info;
  if (::statx(at, path, path[0] == '\0' ? AT_EMPTY_PATH : 0,
              STATX_TYPE | STATX_INO | STATX_MNT_ID | kStatxUniqueMountId, &info) != 0 ||
      !S_ISDIR(info.stx_mode)) {
    return std::nullopt;
  }
  // The kernel fills in the unique id where it has one, else the older
  // one, and says which in the mask; before 5.8 there is none, and the
  // rest still tells.
  const uint64_t mount_id =
      (info.stx_mask & (kStatxUniqueMountId | STATX_MNT_ID)) != 0 ? info.stx_mnt_id : 0;
  return DirectoryIdentity{mount_id, info.stx_dev_major, info.stx_dev_minor, info.stx_ino};
}

bool confined = false;
// The carts' directory the process was confined to, held open for the
// cart store; its identity is taken from it when first asked for.
TFileHandle confined_directory;
std::optional<std::optional<DirectoryIdentity>> confined_to;

const std::optional<DirectoryIdentity>& ConfinedTo() {
  if (!confined_to) {
    confined_to =
        confined_directory.IsOpen() ? IdentityOf("", confined_directory.Get()) : std::nullopt;
  }
  return *confined_to;
}

const std::string& CartDirectoryPath() {
  static const std::string path(kCartDirectoryName);
  return path;
}

}  // namespace

std::string CartDirectoryChange() {
  if (!confined) return {};
  const std::optional<DirectoryIdentity> now = IdentityOf(CartDirectoryPath().c_str());
  if (now == ConfinedTo()) return {};
  std::string reason = "the carts' directory ";
  reason.append(kCartDirectoryName);
  if (!ConfinedTo()) return reason.append(" appeared after this process was confined");
  if (!now) return reason.append(" is gone");
  return reason.append(" was replaced or remounted");
}

void ConfineShopProcess(ShopProcessLife life, const std::vector<std::string>& read_files,
                        const std::vector<std::string>& write_files) {
  TConfinementRules rules;
  rules.file_trees.emplace_back(kCartDirectoryName);
  rules.read_files.assign(std::begin(kNameServiceFiles), std::end(kNameServiceFiles));
  rules.read_files.insert(rules.read_files.end(), read_files.begin(), read_files.end());
  rules.write_files = write_files;
  // The leak checker of a sanitizer build reads the process's own maps at
  // exit.
  if (kSanitizerBuild) rules.read_trees.emplace_back("/proc");
  // Before Landlock, which hides /proc.
  const unsigned closed_standard_streams = ClosedStandardStreams();
  const int inherited_descriptors = HoldInheritedDescriptors(closed_standard_streams);
  TConfinementOutcome outcome = ConfineProcess(rules);
  confined = outcome.in_force;
  if (confined) {
    // The directory the rule binds, the only one the store can use. Held,
    // its identity is taken from it; a process of one request reaches the
    // carts through it, with no look-up of the path per cart (a round trip
    // on a network volume).
    confined_directory = std::move(outcome.file_tree_handles.front());
    if (life == ShopProcessLife::kOneRequest && confined_directory.IsOpen()) {
      KeepCartDirectoryOpen(kCartDirectoryName, confined_directory.Get());
    } else {
      ConfinedTo();  // taken now, while the descriptor is still open
      confined_directory.Close();
    }
  }
  // Then the calls Landlock does not govern. A sanitizer's leak checker
  // traces the process at exit from a helper that shares its memory.
  TSystemCallFilterRules filter_rules;
  filter_rules.allow_tracing_of_itself = kSanitizerBuild;
  filter_rules.inherited_descriptors = inherited_descriptors;
  filter_rules.closed_standard_streams = closed_standard_streams;
  filter_rules.answers_one_request = life == ShopProcessLife::kOneRequest;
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
