#pragma once

#include <cstddef>

namespace platform::ml {

// Storage for arrays the runtime makes: 64-byte aligned blocks whose size is
// a multiple of 64 bytes. A block given back is kept for the next array of
// the same size rather than returned to the heap: a decoding loop makes and
// drops arrays of a few sizes many times a second, and each aligned block
// taken from the heap costs the allocator a search through its free lists
// (a large one comes back as fresh pages that fault in again). The pool is
// bounded (a few blocks per size, 64 MiB in all, none over 16 MiB), safe
// from any thread, and off under AddressSanitizer, which must see every
// block freed.
namespace ArrayStoragePool {

// False where blocks always go straight back to the heap (sanitizer builds).
bool enabled() noexcept;
// A block of `bytes` (a multiple of 64), not zeroed; null when the heap has
// none.
void* take(std::size_t bytes) noexcept;
// Hands back a block of take(bytes).
void give(void* block, std::size_t bytes) noexcept;
// Bytes held for reuse now.
std::size_t heldBytes() noexcept;
// Returns every held block to the heap.
void drain() noexcept;

}  // namespace ArrayStoragePool

}  // namespace platform::ml
