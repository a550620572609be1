// How the heap of a one-request process treats memory it frees.
#pragma once

namespace kupec {

// Keeps freed memory in the process for the request's later allocations
// instead of handing it back to the system. A request's phases (the cart
// read and split, the rewrite, the page) each allocate about as much as the
// one before freed; handed back, every page of it would be faulted in again,
// and on a large cart those faults cost more than the work. The process ends
// after one request, so nothing is held for long.
void KeepFreedMemoryForReuse() noexcept;

}  // namespace kupec
