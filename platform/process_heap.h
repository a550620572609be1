// How the heap treats memory it frees.
#pragma once

#include <cstddef>

namespace kupec {

// Keeps freed memory in the process for later allocations instead of
// handing it back to the system. A request's phases (the cart read and
// split, the rewrite, the page) each allocate about as much as the one
// before freed; handed back, every page of it would be faulted in again,
// and on a large cart those faults cost more than the work.
//
// most_kept bounds the free memory kept at the heap's top: 0 keeps all of
// it, which suits a process that ends after one request. A long-lived
// worker passes a bound, so that one request on a huge cart does not leave
// the worker that large for good.
void KeepFreedMemoryForReuse(size_t most_kept = 0) noexcept;

}  // namespace kupec
