#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace platform {

// Memory for large working arrays (several megabytes, read over and over),
// asked of the kernel as transparent huge pages: a 5 MB array then takes three
// page faults instead of 1300, and its scans miss the TLB far less. Requests
// under a huge page, and every request in sanitizer builds (whose checks
// cover only the ordinary heap), come from operator new. Throws
// std::bad_alloc.
void* allocateLarge(std::size_t bytes);
void freeLarge(void* memory, std::size_t bytes) noexcept;

// The smallest request allocateLarge serves with huge pages.
std::size_t largePageThreshold() noexcept;

// Whether this build checks the ordinary heap (AddressSanitizer): memory
// mapped or kept aside for reuse would escape its checks, so such builds
// take every block from the heap and give it straight back.
bool heapIsChecked() noexcept;

// allocateLarge's own path for large requests, in every build: a private
// anonymous mapping of `bytes` rounded up to whole huge pages, aligned to
// one, zeroed. Throws std::bad_alloc.
void* mapLargePages(std::size_t bytes);
void unmapLargePages(void* memory, std::size_t bytes) noexcept;

// A private anonymous mapping of `bytes` rounded up to whole pages, zeroed,
// whose pages are all made present in one call instead of faulting in one
// by one on first touch: on a virtual machine each such fault costs tens of
// microseconds, so a few megabytes of fresh working storage would cost more
// than the work done in them. Where the kernel cannot populate ahead, the
// pages fault in as usual. Throws std::bad_alloc.
void* mapPrefaulted(std::size_t bytes);
void unmapPrefaulted(void* memory, std::size_t bytes) noexcept;

// Makes the whole pages inside [memory, memory + bytes) of writable memory
// this process owns present in one call, as mapPrefaulted does for a new
// mapping: for a large buffer fresh from the heap that is about to be
// filled. Contents do not change (a page not yet present reads as zeros
// either way); does nothing where the kernel cannot do it.
void prefault(void* memory, std::size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
    using value_type = T;

    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocateLarge(count * sizeof(T)));
    }
    void deallocate(T* memory, std::size_t count) noexcept { freeLarge(memory, count * sizeof(T)); }

    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace platform
