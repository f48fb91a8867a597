/*
 * Bridges voice requests and the SDK's offline diarizer. load sets the SDK's process-wide
 * switches, loads the diarizer models from the resources folder and names the model by a digest of
 * its embedding weights. A failure anywhere in load becomes modelsUnavailable. embed filters the
 * request spans by the diarizer's own rule, sends the valid ones in a single call through the
 * stored span embedding, and maps the returned rows back to request order.
 */
#include "KorvaneVoiceKit/VoiceEmbedder.hpp"

#include <cmath>

#include "KorvaneVoiceKit/SystemChannel.hpp"
#include "KorvaneVoiceKit/VoiceFailure.hpp"
#include "Platform/System/FileDigest.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"

namespace korvane {

namespace {

constexpr const char* kModelPrefix = "community-1@";
// Twelve of the sixty-four hexadecimal digits of a SHA-256 digest.
constexpr std::size_t kDigestDigits = 12;

}  // namespace

VoiceEmbedder::VoiceEmbedder(std::string model, SpanEmbedding spanEmbedding)
    : model_(std::move(model)), spanEmbedding_(std::move(spanEmbedding)) {}

VoiceEmbedder::~VoiceEmbedder() = default;

std::filesystem::path VoiceEmbedder::weightFile(const std::filesystem::path& resources) {
    return resources / sonvex::folderName(sonvex::Repo::diarizer) / "Embedding.mlmodelc" / "weights" / "weight.bin";
}

std::string VoiceEmbedder::modelIdentifier(const std::filesystem::path& weightFile) {
    const auto digest = platform::fileDigestHex(weightFile, platform::DigestAlgorithm::sha256);
    if (!digest) {
        throw VoiceFailureError(VoiceFailure::modelsUnavailable);
    }
    return kModelPrefix + digest->substr(0, kDigestDigits);
}

std::unique_ptr<VoiceEmbedder> VoiceEmbedder::load(const std::filesystem::path& resources) {
    // Both switches are set before anything is loaded, and they stay set for the rest of the
    // process whether or not loading succeeds.
    sonvex::ModelHub::setOfflineMode(true);
    sonvex::AppLogger::setMirrorsToConsole(false);
    try {
        auto models = sonvex::OfflineDiarizerModels::load(resources);
        auto manager = std::make_shared<sonvex::OfflineDiarizerManager>(sonvex::OfflineDiarizerConfig::defaultConfig());
        manager->initialize(std::move(models));
        std::string model = modelIdentifier(weightFile(resources));
        auto embedder = std::make_unique<VoiceEmbedder>(
            std::move(model), [manager](const SystemChannel& channel, const std::vector<sonvex::Span>& spans) {
                return manager->embedSpans(channel, spans);
            });
        // The lambda already holds one reference to the manager, and this second one ties the
        // manager's lifetime to the embedder as well.
        embedder->manager_ = std::move(manager);
        return embedder;
    } catch (...) {
        // Every failure in the block is reported the same way, including an unreadable weight file
        // in modelIdentifier.
        throw VoiceFailureError(VoiceFailure::modelsUnavailable);
    }
}

bool VoiceEmbedder::isEmbeddable(const Span& span, std::int64_t sampleCount) {
    return sonvex::OfflineEmbeddingExtractor::isEmbeddable(static_cast<int>(SystemChannel::sampleRate), sampleCount,
                                                           span);
}

VoiceReply::Embeddings VoiceEmbedder::embed(const std::vector<Span>& spans, const SystemChannel& channel) const {
    VoiceReply::Embeddings result(spans.size());
    // valid[i] records whether spans[i] was sent, so row k of the result can be matched to the
    // k-th valid span.
    std::vector<bool> valid(spans.size(), false);
    std::vector<sonvex::Span> ranges;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (isEmbeddable(spans[i], channel.sampleCount())) {
            valid[i] = true;
            ranges.push_back(spans[i]);
        }
    }
    // When nothing is valid, the diarizer is not called and every entry stays absent.
    if (ranges.empty()) {
        return result;
    }

    sonvex::Matrix<float> vectors;
    try {
        vectors = spanEmbedding_(channel, ranges);
    } catch (...) {
        throw VoiceFailureError(VoiceFailure::embeddingFailed);
    }
    // A result list that does not match the spans sent cannot be mapped back
    // safely: answering with nulls would pass a failure off as success.
    if (vectors.rows() != ranges.size()) {
        throw VoiceFailureError(VoiceFailure::embeddingFailed);
    }
    // Example: with spans A, B and C where only B fails the rule, [A, C] is sent. Row 0 fills
    // result[0], row 1 fills result[2], and result[1] stays absent.
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (valid[i]) {
            const auto vector = vectors[cursor++];
            result[i] = std::vector<float>(vector.begin(), vector.end());
        }
    }
    return result;
}

}  // namespace korvane
