#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {
class Reader;
}

namespace sonvex {

// One local speaker of one analysis chunk with its embeddings.
struct ChunkEmbedding {
    // The speaker label assigned to this local speaker.
    std::string speakerId{};
    int chunkIndex = 0;
    // Index of the local speaker within the chunk.
    int speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    // The 256-value speaker embedding.
    std::vector<float> embedding256{};
    // The embedding projected by the PLDA transform to 128 values.
    std::vector<double> rho128{};

    // Every member is written and required.
    nlohmann::json toJson() const;
    static ChunkEmbedding fromJson(const platform::json::Reader& reader);

    bool operator==(const ChunkEmbedding&) const = default;
};

}  // namespace sonvex
