/*
 * Converts a ChunkEmbedding to and from JSON under fixed keys, one per member. The keys written by
 * toJson are the same ones read by fromJson, so a value written and read back keeps its members.
 */
#include "SonvexAudio/Core/Diarization/ChunkEmbedding.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

namespace sonvex {

nlohmann::json ChunkEmbedding::toJson() const {
    auto embedding = nlohmann::json::array();
    // Each embedding value is written through platform::json::float32 rather than inserted as a
    // plain float.
    for (float value : embedding256) embedding.push_back(platform::json::float32(value));
    return {
        {"speakerId", speakerId},
        {"chunkIndex", chunkIndex},
        {"speakerIndex", speakerIndex},
        {"startTimeSeconds", startTimeSeconds},
        {"endTimeSeconds", endTimeSeconds},
        {"embedding256", std::move(embedding)},
        {"rho128", rho128},
    };
}

// Reads every member by key through the reader; the keys must match those written by toJson.
ChunkEmbedding ChunkEmbedding::fromJson(const platform::json::Reader& reader) {
    ChunkEmbedding chunk;
    chunk.speakerId = reader.get<std::string>("speakerId");
    chunk.chunkIndex = reader.get<int>("chunkIndex");
    chunk.speakerIndex = reader.get<int>("speakerIndex");
    chunk.startTimeSeconds = reader.get<double>("startTimeSeconds");
    chunk.endTimeSeconds = reader.get<double>("endTimeSeconds");
    chunk.embedding256 = reader.get<std::vector<float>>("embedding256");
    chunk.rho128 = reader.get<std::vector<double>>("rho128");
    return chunk;
}

}  // namespace sonvex
