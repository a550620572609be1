// An ordered list of byte strings with indexed access. Every index outside
// 0 .. Count()-1 raises EStringListError "List index out of bounds (<index>)".
#pragma once

#include <string>
#include <vector>

#include "platform/exceptions.h"

namespace kupec {

class TStringList {
 public:
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  const std::string& Get(int index) const {
    Check(index);
    return items_[static_cast<size_t>(index)];
  }
  void Put(int index, std::string text) {
    Check(index);
    items_[static_cast<size_t>(index)] = std::move(text);
  }
  void Delete(int index) {
    Check(index);
    items_.erase(items_.begin() + index);
  }
  void Add(std::string text) { items_.push_back(std::move(text)); }
  void Clear() noexcept { items_.clear(); }
  void Reserve(size_t n) { items_.reserve(n); }

  // Direct access for whole-list passes that cannot go out of bounds.
  std::vector<std::string>& Items() noexcept { return items_; }
  const std::vector<std::string>& Items() const noexcept { return items_; }

 private:
  // The range test stays inline on every access; only the raise is not.
  void Check(int index) const {
    if (index < 0 || index >= Count()) [[unlikely]] {
      RaiseIndexError(index);
    }
  }
  [[noreturn]] static void RaiseIndexError(int index);
  std::vector<std::string> items_;
};

}  // namespace kupec
