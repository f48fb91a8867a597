#pragma once

#include <cstddef>

namespace platform::ml::runtime {

// One 64-byte aligned block of a call's working storage, not zeroed.
class WorkingBlock {
public:
    WorkingBlock() noexcept = default;
    // Throws MLModelError when the memory cannot be had.
    static WorkingBlock allocate(std::size_t bytes);
    ~WorkingBlock();
    WorkingBlock(WorkingBlock&& other) noexcept;
    WorkingBlock& operator=(WorkingBlock&& other) noexcept;
    WorkingBlock(const WorkingBlock&) = delete;
    WorkingBlock& operator=(const WorkingBlock&) = delete;

    std::byte* data() const noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    void release() noexcept;

    std::byte* data_ = nullptr;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

// Large working storage shared by every model of the process. A call whose
// plan needs a large block takes one here and gives it back when it ends,
// so storage follows the calls running at once rather than the contexts
// ever made: one decode's front end and encoder run one after the other in
// one block, and a context kept idle in a model's pool holds no large
// storage. Large blocks are mapped with their pages already present (see
// mapPrefaulted). The pool keeps a bounded number of bytes, none in sanitizer
// builds (whose checks must see every block freed); safe from any thread.
namespace WorkingStoragePool {

// Plans needing at least this many bytes take their block from the pool for
// each call; smaller ones keep theirs with their context.
inline constexpr std::size_t pooledFrom = std::size_t{1} << 20;

// The smallest held block of at least `bytes`, else a new one, for which
// the largest held block (too small) is freed. Throws MLModelError when the
// memory cannot be had.
WorkingBlock take(std::size_t bytes);
// Keeps the block for a later take while the pool has room, else frees it.
void give(WorkingBlock block) noexcept;
// Bytes held for reuse now.
std::size_t heldBytes() noexcept;
// Frees every held block.
void drain() noexcept;

}  // namespace WorkingStoragePool

}  // namespace platform::ml::runtime
