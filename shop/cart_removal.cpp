#include "shop/cart_removal.h"

#include <bit>
#include <cstdint>

#include "platform/exceptions.h"
#include "platform/integer_text.h"

namespace kupec {
namespace {

// The lines still alive after earlier deletions, as a Fenwick tree of
// counts: finding the n-th alive line and deleting it both take O(log n), so
// the deletions are replayed exactly without moving any line.
class TAliveLines {
 public:
  explicit TAliveLines(size_t count) : tree_(count + 1, 0), alive_(count) {
    for (size_t i = 1; i <= count; ++i) {
      tree_[i] += 1;
      const size_t parent = i + (i & (0 - i));
      if (parent <= count) tree_[parent] += tree_[i];
    }
  }

  size_t Count() const noexcept { return alive_; }

  // Original position of the alive line at index (0 <= index < Count()).
  size_t Find(size_t index) const noexcept {
    size_t position = 0;
    size_t remaining = index + 1;
    for (size_t step = std::bit_floor(tree_.size() - 1); step != 0; step /= 2) {
      const size_t next = position + step;
      if (next < tree_.size() && tree_[next] < remaining) {
        position = next;
        remaining -= tree_[next];
      }
    }
    return position;  // the one-based answer is position + 1
  }

  void Kill(size_t position) noexcept {
    for (size_t i = position + 1; i < tree_.size(); i += i & (0 - i)) --tree_[i];
    --alive_;
  }

 private:
  std::vector<size_t> tree_;  // one-based
  size_t alive_;
};

EStringListError ListIndexError(int64_t index) {
  std::string message = "List index out of bounds (";
  AppendDecimal(message, index);
  message += ')';
  return EStringListError(std::move(message));
}

bool IsTickedField(const std::string& field) {
  return field.size() >= 8 && field.compare(5, 3, "yes") == 0;
}

}  // namespace

std::vector<std::string> RemoveTickedEntries(std::vector<std::string> lines,
                                             const TStringList& fields) {
  TAliveLines alive(lines.size());
  std::vector<bool> removed(lines.size(), false);
  const std::vector<std::string>& posted = fields.Items();
  // Every field but the last, whatever the last one is.
  for (size_t position = 0; position + 1 < posted.size(); ++position) {
    const std::string& field = posted[position];
    if (!IsTickedField(field)) continue;
    std::string index_text = "$";
    index_text.append(field, 0, 4);
    const int64_t entry = StrToInt(index_text);
    const int64_t line = 3 * (entry - static_cast<int64_t>(position));
    for (int deletion = 0; deletion < 3; ++deletion) {
      if (line < 0 || static_cast<uint64_t>(line) >= alive.Count()) throw ListIndexError(line);
      const size_t original = alive.Find(static_cast<size_t>(line));
      alive.Kill(original);
      removed[original] = true;
    }
  }
  std::vector<std::string> remaining;
  remaining.reserve(alive.Count());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!removed[i]) remaining.push_back(std::move(lines[i]));
  }
  return remaining;
}

}  // namespace kupec
