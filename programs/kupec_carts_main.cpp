// kupec-carts: maintenance of a site's carts, run by the operator (from cron
// or a timer) in the site directory, the one that holds Hosts/. Never a
// CGI program: a server may pass the words of a query string to a CGI
// program as its arguments, so these words must stay out of the shop.
//
//   kupec-carts expire [--dry-run] DAYS
//
// removes carts that nobody changed for DAYS days and side files left by
// killed requests; --dry-run lists them and removes nothing. One line per
// file on standard output; failures on standard error and exit code 1;
// usage errors exit code 2.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/error_log.h"
#include "platform/exceptions.h"
#include "shop/cart_expiry.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kupec-carts expire [--dry-run] DAYS\n"
    "  run in the site directory; removes carts unchanged for DAYS days\n"
    "  (0 to 36500) and side files left by killed requests\n";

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "expire") return Usage();
  bool dry_run = false;
  int next = 2;
  if (std::string_view(argv[next]) == "--dry-run") {
    dry_run = true;
    ++next;
  }
  int64_t days = 0;
  if (next + 1 != argc || !ReadDays(argv[next], days)) return Usage();
  try {
    const kupec::ExpiryReport report = kupec::ExpireCarts(
        "Hosts", static_cast<int64_t>(std::time(nullptr)), days * 86400, dry_run,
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
