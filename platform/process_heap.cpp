#include "platform/process_heap.h"

#include <malloc.h>

#include <limits>

namespace kupec {

void KeepFreedMemoryForReuse() noexcept {
  // Blocks up to 32 MiB (the most the allocator accepts) come from the heap
  // rather than from mappings of their own, which a free would unmap; and
  // the heap's free top is never trimmed. Should the allocator refuse a
  // setting, its default stays: slower on large carts, never wrong.
  constexpr int kLargestHeapBlock = 32 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

}  // namespace kupec
