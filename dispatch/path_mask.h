// Path masks: "*" any run of characters, "?" any one character, "[abc]",
// "[a-z]" and "[!abc]" sets. A mask matches the whole path, letters compared
// without regard to ASCII case.
#pragma once

#include <string>
#include <string_view>

namespace kupec {

class TMask {
 public:
  TMask() = default;
  explicit TMask(std::string_view mask) : mask_(mask) {}
  bool Matches(std::string_view text) const noexcept;
  const std::string& Text() const noexcept { return mask_; }

 private:
  std::string mask_;
};

}  // namespace kupec
