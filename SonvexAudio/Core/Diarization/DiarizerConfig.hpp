#pragma once

#include <string>

namespace sonvex {

// Settings of the chunked diarizer, stored as given.
struct DiarizerConfig {
    // Clustering threshold on speaker-embedding distance.
    float clusteringThreshold = 0.7f;
    float minSpeechDuration = 1.0f;           // seconds
    float minEmbeddingUpdateDuration = 2.0f;  // seconds
    float minSilenceGap = 0.5f;               // seconds
    // Number of speaker clusters; -1 leaves it open.
    int numClusters = -1;
    float minActiveFramesCount = 10.0f;
    bool debugMode = false;
    float chunkDuration = 10.0f;  // seconds
    float chunkOverlap = 0.0f;    // seconds
    // Whether results carry ChunkEmbedding values.
    bool exposeChunkEmbeddings = false;

    static const DiarizerConfig& defaultConfig();

    // Every field on one line, for logs.
    std::string toString() const;

    bool operator==(const DiarizerConfig&) const = default;
};

}  // namespace sonvex
