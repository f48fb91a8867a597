#include "Platform/ML/ArrayStoragePool.hpp"

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Platform/Dispatch/UnfairLock.hpp"
#include "Platform/System/LargePages.hpp"

namespace platform::ml::ArrayStoragePool {

namespace {

constexpr std::size_t kBlocksPerSize = 16;
constexpr std::size_t kLargestBlock = std::size_t{16} << 20;
constexpr std::size_t kCapacity = std::size_t{64} << 20;
constexpr std::size_t kPrefaultFrom = std::size_t{64} << 10;

struct Pool {
    // Taken for a lookup and a push or pop, by every thread that makes
    // arrays, often two decoding side by side.
    UnfairLock lock;
    std::unordered_map<std::size_t, std::vector<void*>> blocks;
    std::size_t held = 0;
};

// Never destroyed: arrays may still be released while statics are torn down.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

}  // namespace

bool enabled() noexcept { return !heapIsChecked(); }

void* take(std::size_t bytes) noexcept {
    if (bytes <= kLargestBlock && enabled()) {
        Pool& shared = pool();
        const std::lock_guard guard(shared.lock);
        const auto found = shared.blocks.find(bytes);
        if (found != shared.blocks.end() && !found->second.empty()) {
            void* block = found->second.back();
            found->second.pop_back();
            shared.held -= bytes;
            return block;
        }
    }
    void* block = std::aligned_alloc(64, bytes);
    // A large block fresh from the heap is about to be filled whole: its
    // pages come in one call rather than a fault each.
    if (block != nullptr && bytes >= kPrefaultFrom) prefault(block, bytes);
    return block;
}

void give(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes <= kLargestBlock && enabled()) {
        Pool& shared = pool();
        const std::lock_guard guard(shared.lock);
        if (shared.held + bytes <= kCapacity) {
            try {
                auto& list = shared.blocks[bytes];
                if (list.capacity() == 0) list.reserve(kBlocksPerSize);
                if (list.size() < kBlocksPerSize) {
                    list.push_back(block);
                    shared.held += bytes;
                    return;
                }
            } catch (...) {
                // No room to remember the block: it goes back to the heap.
            }
        }
    }
    std::free(block);
}

std::size_t heldBytes() noexcept {
    Pool& shared = pool();
    const std::lock_guard guard(shared.lock);
    return shared.held;
}

void drain() noexcept {
    Pool& shared = pool();
    std::unordered_map<std::size_t, std::vector<void*>> blocks;
    {
        const std::lock_guard guard(shared.lock);
        blocks.swap(shared.blocks);
        shared.held = 0;
    }
    for (auto& [bytes, list] : blocks) {
        for (void* block : list) std::free(block);
    }
}

}  // namespace platform::ml::ArrayStoragePool
