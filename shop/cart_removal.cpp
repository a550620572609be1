#include "shop/cart_removal.h"

#include <bit>
#include <cstdint>
#include <optional>

#include "platform/exceptions.h"
#include "platform/integer_text.h"

namespace kupec {
namespace {

// The lines still alive after earlier deletions, as a Fenwick tree of
// counts: finding the n-th alive line and deleting it both take O(log n), so
// any order of deletions is replayed exactly without moving a line.
class TAliveLines {
 public:
  explicit TAliveLines(const std::vector<bool>& removed) : tree_(removed.size() + 1, 0) {
    const size_t count = removed.size();
    for (size_t i = 1; i <= count; ++i) {
      if (!removed[i - 1]) tree_[i] += 1;
      const size_t parent = i + (i & (0 - i));
      if (parent <= count) tree_[parent] += tree_[i];
    }
  }

  // Original position of the alive line at index (0 <= index < alive lines).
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
  }

 private:
  std::vector<size_t> tree_;  // one-based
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
  std::vector<bool> removed(lines.size(), false);
  size_t alive = lines.size();
  // The fields a browser posts delete in rising order of the original
  // lines, so a cursor that only moves forward finds each deleted line: all
  // lines from next on are alive, and kept of those before it are, which is
  // next's index in the list as it stands. The first deletion that lands
  // behind the cursor (a body no browser sends) hands over to the tree.
  size_t next = 0;
  size_t kept = 0;
  std::optional<TAliveLines> tree;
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
      if (line < 0 || static_cast<uint64_t>(line) >= alive) throw ListIndexError(line);
      const auto at = static_cast<size_t>(line);
      size_t original;
      if (!tree && at >= kept) {
        original = next + (at - kept);
        kept = at;
        next = original + 1;
      } else {
        if (!tree) tree.emplace(removed);
        original = tree->Find(at);
        tree->Kill(original);
      }
      removed[original] = true;
      --alive;
    }
  }
  std::vector<std::string> remaining;
  remaining.reserve(alive);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!removed[i]) remaining.push_back(std::move(lines[i]));
  }
  return remaining;
}

}  // namespace kupec
