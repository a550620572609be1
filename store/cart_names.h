// The names of the files in the carts' directory, and what each one is.
//
//   <Host value>              a cart per Host value ("shop.test")
//   \visitor.<32 hex digits>  a visitor's own cart
//   \add.<16 hex digits>[.n]  a first add's cart, prepared before it is put
//                             in place (see cart_side_file.h)
//   \new.<16 hex digits>[.n]  a rewrite's new cart, likewise
//
// No Host value holds a backslash, so a name that starts with one never
// meets a Host's cart, and no request can address a side file as a cart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kupec {

// The carts' directory, below the working directory.
constexpr std::string_view kCartDirectoryName = "Hosts";

constexpr std::string_view kVisitorCartPrefix = "\\visitor.";
constexpr std::string_view kNewCartSidePrefix = "\\add.";
constexpr std::string_view kRewriteSidePrefix = "\\new.";
// 128 bits from the system's random source, as lower-case hexadecimal.
constexpr size_t kVisitorIdLength = 32;

// True for exactly 32 lower-case hexadecimal digits.
bool IsVisitorId(std::string_view text) noexcept;

// "Hosts/" followed by the Host value. A value that contains "/", "\" or a
// zero byte, or is "." or "..", names no cart file: EInvalidCartName, raised
// before any file is touched.
std::string CartFileName(std::string_view host);

// A visitor's own cart: "Hosts/\visitor." and the id, which must be well
// formed (IsVisitorId), so that the name stays inside Hosts/.
std::string VisitorCartFileName(std::string_view id);

enum class TCartNameKind {
  kHostCart,
  kVisitorCart,
  kSideFile,
  kNone,  // "", "." and "..": no file of the store
};

// What a name in the carts' directory is: the one rule for every walk over
// the directory. A name with no backslash at its start is a Host's cart.
// One with a backslash is a visitor's cart when it has the form above and
// otherwise a side file, whatever its exact form (an older version's too, or
// one planted by hand), so that expiry takes it away once no request holds
// it and it has aged.
TCartNameKind ClassifyCartName(std::string_view name) noexcept;

}  // namespace kupec
