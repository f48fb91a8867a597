/*
 * Supplies the shared default DiarizerConfig and a one-line text form of its settings for logs.
 */
#include "SonvexAudio/Core/Diarization/DiarizerConfig.hpp"

#include "SonvexAudio/Core/System/FieldText.hpp"

namespace sonvex {

const DiarizerConfig& DiarizerConfig::defaultConfig() {
    // Built once from the member defaults on first call; C++ makes this initialisation
    // thread-safe.
    static const DiarizerConfig config{};
    return config;
}

// Lists the fields in declaration order through FieldText.
std::string DiarizerConfig::toString() const {
    return FieldText("DiarizerConfig")
        .field("clusteringThreshold", clusteringThreshold)
        .field("minSpeechDuration", minSpeechDuration)
        .field("minEmbeddingUpdateDuration", minEmbeddingUpdateDuration)
        .field("minSilenceGap", minSilenceGap)
        .field("numClusters", numClusters)
        .field("minActiveFramesCount", minActiveFramesCount)
        .field("debugMode", debugMode)
        .field("chunkDuration", chunkDuration)
        .field("chunkOverlap", chunkOverlap)
        .field("exposeChunkEmbeddings", exposeChunkEmbeddings)
        .str();
}

}  // namespace sonvex
