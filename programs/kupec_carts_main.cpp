// kupec-carts: maintenance of a site's carts, run by the operator (from cron
// or a timer) on the carts' directory: --dir DIR, or Hosts/ in the current
// directory. Never a CGI program: a server may pass the words of a query
// string to a CGI program as its arguments, so these words must stay out of
// the shop.
//
//   kupec-carts [--dir DIR] expire [--dry-run] DAYS
//   kupec-carts --help
//
// removes carts that nobody changed for DAYS days and side files left by
// killed requests; --dry-run lists them and removes nothing. One line per
// file on standard output; failures on standard error and exit code 1;
// usage errors exit code 2; --help prints the usage and exits 0.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/error_log.h"
#include "platform/exceptions.h"
#include "store/cart_expiry.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kupec-carts [--dir DIR] expire [--dry-run] DAYS\n"
    "       kupec-carts --help\n"
    "  removes carts unchanged for DAYS days (0 to 36500) and side files\n"
    "  left by killed requests from the carts' directory DIR (default:\n"
    "  Hosts in the current directory); --dry-run lists them and removes\n"
    "  nothing. Run it as the user the shop runs as.\n";

bool ReadDays(std::string_view text, int64_t& days) {
  if (text.empty() || text.size() > 5) return false;
  days = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    days = days * 10 + (c - '0');
  }
  return days <= 36500;
}

int Usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

int Help() {
  std::fputs(kUsage.data(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    return Help();
  }
  std::string directory = "Hosts";
  int next = 1;
  if (next + 1 < argc && std::string_view(argv[next]) == "--dir") {
    directory = argv[next + 1];
    if (directory.empty()) return Usage();
    next += 2;
  }
  if (next + 2 > argc || std::string_view(argv[next]) != "expire") return Usage();
  ++next;
  bool dry_run = false;
  if (std::string_view(argv[next]) == "--dry-run") {
    dry_run = true;
    ++next;
  }
  int64_t days = 0;
  if (next + 1 != argc || !ReadDays(argv[next], days)) return Usage();
  try {
    const kupec::ExpiryReport report = kupec::ExpireCarts(
        directory, static_cast<int64_t>(std::time(nullptr)), days * 86400, dry_run,
        [](kupec::ExpiryAction action, const std::string& path, std::string_view error) {
          const std::string shown = kupec::PrintableText(path);
          switch (action) {
            case kupec::ExpiryAction::kRemoved:
              std::printf("removed %s\n", shown.c_str());
              break;
            case kupec::ExpiryAction::kWouldRemove:
              std::printf("would remove %s\n", shown.c_str());
              break;
            case kupec::ExpiryAction::kFailed:
              std::fprintf(stderr, "kupec-carts: kept %s: %s\n", shown.c_str(),
                           kupec::PrintableText(error).c_str());
              break;
          }
        });
    std::printf("%s %d, kept %d, failed %d\n", dry_run ? "would remove" : "removed", report.removed,
                report.kept, report.failed);
    return report.failed == 0 ? 0 : 1;
  } catch (const kupec::Exception& error) {
    std::fprintf(stderr, "kupec-carts: %s\n", kupec::PrintableText(error.Message()).c_str());
    return 1;
  }
}
