#pragma once

#include <cstdint>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"

namespace korvane::tone {

class ToneGraph;

// Graph pieces of the cache-aware streaming encoders (the English and the
// multilingual Nemotron sets): values kept in a cache from call to call and
// the evidence of a chunk's mel with the frames carried before it.
namespace cache_aware {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;

// Log-mel frames of no power, for a context that begins before the stream.
inline constexpr float noPower = -30.0f;

// Flattens `tensor` and returns its first `count` values.
GraphTensor head(GraphBuilder& graph, const GraphTensor& tensor, std::int64_t count);
// `cache` of `shape` with its first values replaced by `values` (any shape,
// `count` values, flattened).
GraphTensor storeInto(GraphBuilder& graph, const GraphTensor& cache, const GraphTensor& values, std::int64_t count,
                      const std::vector<std::int64_t>& shape);
// log(exp(a) + exp(b)): the power of two half views of one mel frame.
GraphTensor addPowers(GraphBuilder& graph, const GraphTensor& a, const GraphTensor& b);
// A new tensor equal to `tensor`.
GraphTensor copyOf(GraphBuilder& graph, const GraphTensor& tensor);
// The evidence of `frames` encoder frames that the log-mel `context`
// [1, 128, length] holds from position `first` on (pooling mel frames each),
// each judged beside both of its neighbours: the context must hold one frame
// before the first and one after the last. Positions before 0 have no power.
GraphTensor judgedEvidence(GraphBuilder& graph, ToneGraph& tone, const GraphTensor& context, std::int64_t length,
                           std::int64_t first, std::int64_t pooling, std::int64_t frames);

}  // namespace cache_aware
}  // namespace korvane::tone
