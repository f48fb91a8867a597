#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "SonvexAudio/Core/Diarization/ChunkEmbedding.hpp"
#include "SonvexAudio/Core/Diarization/PipelineTimings.hpp"
#include "SonvexAudio/Core/Diarization/TimedSpeakerSegment.hpp"

namespace sonvex {

// A diarizer's result.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments{};
    // The known speakers after the run: label to embedding.
    std::optional<std::unordered_map<std::string, std::vector<float>>> speakerDatabase{};
    // Present when the diarizer exposes per-chunk embeddings.
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings{};
    std::optional<PipelineTimings> timings{};

    bool operator==(const DiarizationResult&) const = default;
};

}  // namespace sonvex
