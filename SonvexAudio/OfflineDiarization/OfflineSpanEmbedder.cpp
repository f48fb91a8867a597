/*
 * Serialises span embedding: each embed call holds mutex_ throughout, builds the extractor from
 * the fbank and embedding models on the first call and keeps it, then delegates to
 * embedSpanWindows.
 */
#include "SonvexAudio/OfflineDiarization/OfflineSpanEmbedder.hpp"

namespace sonvex {

OfflineSpanEmbedder::OfflineSpanEmbedder(OfflineDiarizerModels models, OfflineDiarizerConfig config)
    : models_(std::move(models)), config_(std::move(config)) {}

Matrix<float> OfflineSpanEmbedder::embed(const AudioSampleSource& audioSource, const std::vector<Span>& spans,
                                         std::stop_token stopToken) {
    const std::lock_guard lock(mutex_);
    if (!extractor_) extractor_.emplace(models_.fbankModel, models_.embeddingModel, std::nullopt, config_);
    return extractor_->embedSpanWindows(audioSource, spans, stopToken);
}

}  // namespace sonvex
