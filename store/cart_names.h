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
#include <utility>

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

// A cart's file: the carts' directory and the file's name in it, kept
// apart from the start, since the store opens the one and works on the
// other inside it.
class TCartName {
 public:
  TCartName(std::string directory, std::string file) noexcept
      : directory_(std::move(directory)), file_(std::move(file)) {}

  const std::string& Directory() const noexcept { return directory_; }
  const std::string& File() const noexcept { return file_; }
  // "Hosts/shop.test": how messages and the error log name the cart.
  std::string Path() const;

  bool operator==(const TCartName&) const = default;

 private:
  std::string directory_;
  std::string file_;
};

// The Host value's cart in Hosts/. A value that contains "/", "\" or a
// zero byte, or is "." or "..", names no cart file: EInvalidCartName, raised
// before any file is touched.
TCartName CartFileName(std::string_view host);

// A visitor's own cart: "\visitor." and the id in Hosts/; the id must be
// well formed (IsVisitorId), so that the name stays inside Hosts/.
TCartName VisitorCartFileName(std::string_view id);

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
