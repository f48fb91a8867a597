/*
 * Checks how StreamingChunkQueue cuts a growing float stream into chunks with context on both
 * sides. The constructor arguments act as chunk items, left items, right items and floats per
 * item: the queue starts with left-context zeros, each chunk spans chunk + left + right items, and
 * a pop advances the head by the chunk alone, so neighbouring chunks share the context. Pops
 * return nothing until a full padded chunk is buffered; popAllChunks returns every ready chunk as
 * one view, and reset and copies are checked for separate state.
 */
#include "SonvexAudio/NeuralDiarization/StreamingChunkQueue.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using sonvex::StreamingChunkQueue;

// 1, 2, 3 … starting at `from`, so each value shows its position in the stream.
std::vector<float> counting(int count, float from = 1) {
    std::vector<float> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), from);
    return values;
}

TEST(StreamingChunkQueue, PopsOverlappingChunks) {
    // 4 items, 2 left, 1 right, 1 float each: 2 zeros of left padding, chunks of 7, context of 3.
    StreamingChunkQueue queue(4, 2, 1, 1);
    EXPECT_EQ(queue.unreadFloats(), 2);
    EXPECT_EQ(queue.paddedChunkFloats(), 7);
    EXPECT_EQ(queue.contextFloats(), 3);
    EXPECT_FALSE(queue.popNextChunk().has_value());
    queue.append(counting(5));
    EXPECT_EQ(queue.readyChunks(), 1);
    const auto chunk = queue.popNextChunk();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(std::vector<float>(chunk->begin(), chunk->end()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    // The head moves by the chunk (4), keeping 3, 4, 5 as context for the next chunk.
    EXPECT_EQ(queue.head(), 4);
    queue.append(counting(3, 6));
    EXPECT_EQ(queue.unreadFloats(), 6);
    // 6 floats buffered, one short of 7.
    EXPECT_EQ(queue.readyChunks(), 0);
    EXPECT_FALSE(queue.hasChunk());
}

TEST(StreamingChunkQueue, PopsAllChunksAsOneView) {
    StreamingChunkQueue queue(4, 2, 1, 1);
    queue.append(counting(12));
    // 14 floats buffered: chunks start at 0 and 4, ending at 7 and 11; one at 8 would need 15.
    EXPECT_EQ(queue.readyChunks(), 2);
    const auto all = queue.popAllChunks();
    ASSERT_TRUE(all.has_value());
    // Two overlapping chunks as one 11-float view: 0, 0, 1 … 9.
    EXPECT_EQ(all->size(), 11u);
    EXPECT_EQ(all->front(), 0.0f);
    EXPECT_EQ(all->back(), 9.0f);
    EXPECT_EQ(queue.head(), 8);
    // What is left starts where the next chunk's left context does.
    queue.append(counting(1, 13));
    const auto next = queue.popNextChunk();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(std::vector<float>(next->begin(), next->end()), (std::vector<float>{7, 8, 9, 10, 11, 12, 13}));
}

TEST(StreamingChunkQueue, NegativeRightContextAndStride) {
    // Items of 2 floats, chunks of 3 items, left 1, right -1: chunks do not
    // overlap and start one item before their new items.
    StreamingChunkQueue queue(3, 1, -1, 2);
    // (3 + 1 − 1) × 2 = 6 floats per chunk, and each pop advances 3 × 2 = 6.
    EXPECT_EQ(queue.paddedChunkFloats(), 6);
    queue.append(counting(10));
    EXPECT_EQ(queue.readyChunks(), 2);
    const auto first = queue.popNextChunk();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::vector<float>(first->begin(), first->end()), (std::vector<float>{0, 0, 1, 2, 3, 4}));
    const auto second = queue.popNextChunk();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(std::vector<float>(second->begin(), second->end()), (std::vector<float>{5, 6, 7, 8, 9, 10}));
}

TEST(StreamingChunkQueue, ResetAndCopiesAreIndependent) {
    StreamingChunkQueue queue(4, 2, 1, 1);
    queue.append(counting(40));
    // 42 floats give chunks at 0, 4 … 32; the head stops at 36, leaving 6 floats.
    while (queue.popNextChunk()) {}
    queue.append(counting(100));  // drops the consumed prefix instead of growing without end
    const auto copy = queue;
    queue.reset();
    EXPECT_EQ(queue.unreadFloats(), 2);
    EXPECT_EQ(queue.head(), 0);
    EXPECT_FALSE(queue.isEmpty());
    // The copy keeps its 6 leftover floats plus the 100 appended.
    EXPECT_EQ(copy.unreadFloats(), 106);
    // 2 padding zeros + 5 = 7, one full chunk.
    queue.appendZeros(5);
    EXPECT_EQ(queue.readyChunks(), 1);
}

}  // namespace
