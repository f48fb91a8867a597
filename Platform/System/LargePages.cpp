/*
 * Allocates large buffers either from anonymous mappings aligned to 2 MiB and hinted for
 * transparent huge pages, or from operator new. allocateLarge and freeLarge choose the path by the
 * same size test, so a block must be freed with the byte count it was allocated with.
 * mapPrefaulted and prefault ask the kernel to make pages present before first use. In sanitizer
 * builds every allocateLarge request goes to operator new.
 */
#include "Platform/System/LargePages.hpp"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

namespace platform {

namespace {

// 2 << 20 is 2097152 bytes, 2 MiB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

#ifndef MADV_POPULATE_WRITE
// Lets the code build with headers that lack the constant; kernels without the feature reject the
// advice at run time.
#define MADV_POPULATE_WRITE 23
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainHeap = true;
#else
constexpr bool kPlainHeap = false;
#endif
#else
constexpr bool kPlainHeap = false;
#endif

// The path depends on the size alone, which is why freeLarge needs the same byte count
// allocateLarge was given.
bool servedByPages(std::size_t bytes) { return !kPlainHeap && bytes >= kHugePage; }

// Example: 5000000 bytes round up to 6291456, three huge pages.
std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

std::size_t largePageThreshold() noexcept { return kHugePage; }

bool heapIsChecked() noexcept { return kPlainHeap; }

void* mapLargePages(std::size_t bytes) {
    // Leaves room for the rounding and the extra alignment page, so neither addition overflows.
    if (bytes > SIZE_MAX - 2 * kHugePage) {
        throw std::bad_alloc();
    }
    // Map one huge page more than needed and give back the ends, so that the
    // array starts on a huge-page boundary.
    const std::size_t length = roundUp(bytes);
    void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto address = reinterpret_cast<std::uintptr_t>(mapped);
    // Rounds the mapping start up to the next 2 MiB boundary; an address 4096 bytes past a
    // boundary leaves a head of 2 MiB minus 4096 to unmap.
    const std::uintptr_t start = (address + kHugePage - 1) / kHugePage * kHugePage;
    if (start > address) {
        ::munmap(mapped, start - address);
    }
    // The tail is what lies past start + length in a mapping of length + kHugePage; head plus tail
    // always make one huge page, so an already aligned mapping gives the whole extra page back as
    // tail.
    const std::uintptr_t tail = address + length + kHugePage - (start + length);
    if (tail > 0) {
        ::munmap(reinterpret_cast<void*>(start + length), tail);
    }
    // Only a hint: where the kernel has no huge pages to give, ordinary ones
    // serve.
    ::madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

// Unmaps the same rounded length that mapLargePages kept, so bytes must match the original
// request.
void unmapLargePages(void* memory, std::size_t bytes) noexcept {
    if (memory != nullptr) {
        ::munmap(memory, roundUp(bytes));
    }
}

void* mapPrefaulted(std::size_t bytes) {
    if (bytes > SIZE_MAX - kPage) {
        throw std::bad_alloc();
    }
    // Zero bytes still map one page; 5000 bytes become 8192.
    const std::size_t length = std::max<std::size_t>((bytes + kPage - 1) / kPage * kPage, kPage);
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Only a speed-up: kernels before 5.14 refuse it, and the pages then
    // fault in on first touch.
    ::madvise(mapped, length, MADV_POPULATE_WRITE);
    return mapped;
}

void prefault(void* memory, std::size_t bytes) noexcept {
    // Only whole pages inside the range are touched: begin rounds up and end rounds down, so a
    // range within one page does nothing.
    const auto begin = (reinterpret_cast<std::uintptr_t>(memory) + kPage - 1) / kPage * kPage;
    const auto end = (reinterpret_cast<std::uintptr_t>(memory) + bytes) / kPage * kPage;
    if (memory == nullptr || end <= begin) {
        return;
    }
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void unmapPrefaulted(void* memory, std::size_t bytes) noexcept {
    if (memory != nullptr) {
        ::munmap(memory, std::max<std::size_t>((bytes + kPage - 1) / kPage * kPage, kPage));
    }
}

void* allocateLarge(std::size_t bytes) { return servedByPages(bytes) ? mapLargePages(bytes) : ::operator new(bytes); }

void freeLarge(void* memory, std::size_t bytes) noexcept {
    if (servedByPages(bytes)) {
        unmapLargePages(memory, bytes);
    } else {
        ::operator delete(memory);
    }
}

}  // namespace platform
