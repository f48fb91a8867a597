#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "SonvexAudio/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"

namespace sonvex {

class AudioSampleSource;

// The manager's span-embedding actor: calls are served one at a time, the
// extractor is built on the first call and kept, and the model predictions
// of two calls never interleave.
class OfflineSpanEmbedder {
public:
    OfflineSpanEmbedder(OfflineDiarizerModels models, OfflineDiarizerConfig config);

    // One row per span, in span order (see embedSpanWindows).
    Matrix<float> embed(const AudioSampleSource& audioSource, const std::vector<Span>& spans,
                        std::stop_token stopToken = {});

    const OfflineDiarizerModels& models() const noexcept { return models_; }
    const OfflineDiarizerConfig& config() const noexcept { return config_; }

private:
    std::mutex mutex_;
    const OfflineDiarizerModels models_;
    const OfflineDiarizerConfig config_;
    std::optional<OfflineEmbeddingExtractor> extractor_;
};

}  // namespace sonvex
