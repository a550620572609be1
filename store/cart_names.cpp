/*
 * Turns a Host value or visitor id into a cart's name, and sorts names found in the directory back
 * into kinds, by text alone.
 */
#include "store/cart_names.h"

#include "platform/exceptions.h"

namespace kupec {

bool IsVisitorId(std::string_view text) noexcept {
  if (text.size() != kVisitorIdLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string TCartName::Path() const {
  std::string path;
  path.reserve(directory_.size() + 1 + file_.size());
  path.append(directory_).append("/").append(file_);
  return path;
}

TCartName CartFileName(std::string_view host) {
  // The length 3 keeps the zero byte in the searched set; without it the literal would end before
  // that byte. An empty host passes here, and TCartDirectory::Open later refuses it with EISDIR.
  if (host == "." || host == ".." ||
      host.find_first_of(std::string_view("/\\\0", 3)) != host.npos) {
    throw EInvalidCartName(QuotedMessage("The Host value '", host, "' cannot name a cart file"));
  }
  return TCartName(std::string(kCartDirectoryName), std::string(host));
}

TCartName VisitorCartFileName(std::string_view id) {
  std::string file;
  file.reserve(kVisitorCartPrefix.size() + id.size());
  file.append(kVisitorCartPrefix).append(id);
  return TCartName(std::string(kCartDirectoryName), std::move(file));
}

TCartNameKind ClassifyCartName(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return TCartNameKind::kNone;
  if (name.front() != '\\') return TCartNameKind::kHostCart;
  // The prefix test comes first because substr throws when the name is shorter than the prefix.
  // "\visitor.12" has too few digits and falls through to kSideFile.
  if (name.starts_with(kVisitorCartPrefix) && IsVisitorId(name.substr(kVisitorCartPrefix.size()))) {
    return TCartNameKind::kVisitorCart;
  }
  return TCartNameKind::kSideFile;
}

}  // namespace kupec
