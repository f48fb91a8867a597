#include "Platform/ML/Runtime/WorkingStorage.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "Platform/ML/MLModelError.hpp"
#include "Platform/System/LargePages.hpp"

namespace platform::ml::runtime {

namespace {

// Room for eight decodes' front ends at once, with some to spare.
constexpr std::size_t kCapacity = std::size_t{96} << 20;

struct Pool {
    std::mutex lock;
    std::vector<WorkingBlock> blocks;
    std::size_t held = 0;
};

// Never destroyed: contexts may still give storage back while statics are
// torn down.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

}  // namespace

WorkingBlock WorkingBlock::allocate(std::size_t bytes) {
    WorkingBlock block;
    const std::size_t size = std::max<std::size_t>((bytes + 63) / 64 * 64, 64);
    // The checked heap of sanitizer builds must see every block.
    if (size >= WorkingStoragePool::pooledFrom && !heapIsChecked()) {
        try {
            block.data_ = static_cast<std::byte*>(mapPrefaulted(size));
        } catch (const std::bad_alloc&) {
            throw MLModelError::generic("Out of memory while preparing a prediction");
        }
        block.mapped_ = true;
    } else {
        block.data_ = static_cast<std::byte*>(std::aligned_alloc(64, size));
        if (block.data_ == nullptr) throw MLModelError::generic("Out of memory while preparing a prediction");
    }
    block.capacity_ = size;
    return block;
}

WorkingBlock::~WorkingBlock() { release(); }

WorkingBlock::WorkingBlock(WorkingBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

WorkingBlock& WorkingBlock::operator=(WorkingBlock&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void WorkingBlock::release() noexcept {
    if (data_ == nullptr) return;
    if (mapped_) {
        unmapPrefaulted(data_, capacity_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = false;
}

namespace WorkingStoragePool {

WorkingBlock take(std::size_t bytes) {
    // A held block too small for this call, freed below (outside the lock).
    WorkingBlock outgrown;
    {
        Pool& shared = pool();
        const std::lock_guard guard(shared.lock);
        auto best = shared.blocks.end();
        auto largestSmaller = shared.blocks.end();
        for (auto at = shared.blocks.begin(); at != shared.blocks.end(); ++at) {
            if (at->capacity() >= bytes) {
                if (best == shared.blocks.end() || at->capacity() < best->capacity()) best = at;
            } else if (largestSmaller == shared.blocks.end() || at->capacity() > largestSmaller->capacity()) {
                largestSmaller = at;
            }
        }
        const auto chosen = best != shared.blocks.end() ? best : largestSmaller;
        if (chosen != shared.blocks.end()) {
            WorkingBlock block = std::move(*chosen);
            shared.blocks.erase(chosen);
            shared.held -= block.capacity();
            if (block.capacity() >= bytes) return block;
            // One call of a decode (a front end) gives back a smaller block
            // than the next (its encoder) asks for: the larger one takes the
            // smaller one's place, so that the pool holds one block per call
            // running at once rather than one of each size.
            outgrown = std::move(block);
        }
    }
    return WorkingBlock::allocate(bytes);
}

void give(WorkingBlock block) noexcept {
    // Small blocks stay with their contexts; one that comes here is freed,
    // as is every block where the checked heap must see each one freed.
    if (!block || block.capacity() < pooledFrom || heapIsChecked()) return;
    Pool& shared = pool();
    {
        const std::lock_guard guard(shared.lock);
        if (shared.held + block.capacity() <= kCapacity) {
            try {
                shared.blocks.push_back(std::move(block));
                shared.held += shared.blocks.back().capacity();
                return;
            } catch (...) {
                // No room to remember the block: it is freed below.
            }
        }
    }
    // Freed here, outside the lock.
}

std::size_t heldBytes() noexcept {
    Pool& shared = pool();
    const std::lock_guard guard(shared.lock);
    return shared.held;
}

void drain() noexcept {
    std::vector<WorkingBlock> blocks;
    Pool& shared = pool();
    {
        const std::lock_guard guard(shared.lock);
        blocks.swap(shared.blocks);
        shared.held = 0;
    }
}

}  // namespace WorkingStoragePool

}  // namespace platform::ml::runtime
