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

// How long a shop process serves: one request (CGI, WinCGI) or request
// after request (a FastCGI worker). Its system-call filter is laid out for
// that (platform/system_call_filter.h) and refuses the same either way. One
// that serves a single request keeps the carts' directory it was confined
// to open for the cart store, which then reaches carts with no look-up of
// the directory's path. One that serves request after request looks it up
// for each: it must not hold the carts' volume busy between requests, so
// that an operator can unmount and remount it under running workers (which
// then give way).
enum class ShopProcessLife { kOneRequest, kManyRequests };

// Confines the process to the shop's files and the given ones, filters its
// system calls (platform/system_call_filter.h), and reports as the setting
// above asks, or whenever either is not in force. Call before the first
// cart access, while the process has one thread.
void ConfineShopProcess(ShopProcessLife life, const std::vector<std::string>& read_files = {},
                        const std::vector<std::string>& write_files = {});

// Why a confined process can no longer serve the carts: the name Hosts now
// leads to another directory than the one it was confined to (replaced,
// remounted, a link re-pointed), to none, or to one where none was then.
// Empty while it is the same one, or when the process is not confined. A
// long-lived process asks before each request and gives way to a fresh
// one, which confines itself to the directory as it is now.
std::string CartDirectoryChange();

}  // namespace kupec
