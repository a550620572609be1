// What a shop process may still reach once confined (platform/confinement.h):
// the carts' directory, the name-service configuration that the payment's
// look-up of this machine's address reads, and the transport's own files.
#pragma once

#include <string>
#include <vector>

namespace kupec {

// The environment setting that makes every process say on standard error
// (the server's error log) whether it is confined and how: "report". Without
// it, a process says so only when confinement is not in force.
constexpr const char* kConfinementReportSetting = "KUPEC_CONFINEMENT";

// Confines the process to the shop's files and the given ones, filters its
// system calls (platform/system_call_filter.h), and reports as the setting
// above asks, or whenever either is not in force. Call before the first cart access, while the
// process has one thread.
void ConfineShopProcess(const std::vector<std::string>& read_files = {},
                        const std::vector<std::string>& write_files = {});

}  // namespace kupec
