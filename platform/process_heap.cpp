#include "platform/process_heap.h"

#include <malloc.h>

#include <algorithm>
#include <limits>

namespace kupec {

void KeepFreedMemoryForReuse(size_t most_kept) noexcept {
  // Blocks up to 32 MiB (the most the allocator accepts) come from the heap
  // rather than from mappings of their own, which a free would unmap; and
  // the heap's free top is trimmed only past most_kept. Should the
  // allocator refuse a setting, its default stays: slower on large carts,
  // never wrong.
  constexpr int kLargestHeapBlock = 32 << 20;
  constexpr size_t kMostInt = std::numeric_limits<int>::max();
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  ::mallopt(M_TRIM_THRESHOLD,
            static_cast<int>(most_kept == 0 ? kMostInt : std::min(most_kept, kMostInt)));
}

}  // namespace kupec
