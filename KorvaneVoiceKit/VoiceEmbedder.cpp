#include "KorvaneVoiceKit/VoiceEmbedder.hpp"

#include <array>
#include <cmath>

#include <openssl/evp.h>

#include "KorvaneVoiceKit/SystemChannel.hpp"
#include "KorvaneVoiceKit/VoiceFailure.hpp"
#include "SonvexAudio/Core/Audio/MappedData.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"

namespace korvane {

namespace {

constexpr const char* kModelPrefix = "community-1@";
constexpr std::size_t kDigestDigits = 12;

// Seconds to a sample index at 16 kHz, halves away from zero, clamped to the
// recording.
double sampleIndex(double seconds, double sampleCount) {
    const double index = std::round(seconds * SystemChannel::sampleRate);
    if (!(index > 0.0)) {
        return 0.0;
    }
    return std::min(index, sampleCount);
}

}  // namespace

VoiceEmbedder::VoiceEmbedder(std::string model, SpanEmbedding spanEmbedding)
    : model_(std::move(model)), spanEmbedding_(std::move(spanEmbedding)) {}

VoiceEmbedder::~VoiceEmbedder() = default;

std::filesystem::path VoiceEmbedder::weightFile(const std::filesystem::path& resources) {
    return resources / sonvex::folderName(sonvex::Repo::diarizer) / "Embedding.mlmodelc" / "weights" / "weight.bin";
}

std::string VoiceEmbedder::modelIdentifier(const std::filesystem::path& weightFile) {
    const auto data = sonvex::MappedData::read(weightFile);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_Digest(data->bytes().data(), data->size(), digest.data(), &digestLength, EVP_sha256(), nullptr) != 1) {
        throw VoiceFailureError(VoiceFailure::modelsUnavailable);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string identifier = kModelPrefix;
    for (std::size_t i = 0; i < kDigestDigits / 2; ++i) {
        identifier.push_back(kHex[digest[i] >> 4]);
        identifier.push_back(kHex[digest[i] & 0x0F]);
    }
    return identifier;
}

std::unique_ptr<VoiceEmbedder> VoiceEmbedder::load(const std::filesystem::path& resources) {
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
        embedder->manager_ = std::move(manager);
        return embedder;
    } catch (...) {
        throw VoiceFailureError(VoiceFailure::modelsUnavailable);
    }
}

bool VoiceEmbedder::isEmbeddable(const Span& span, std::int64_t sampleCount) {
    const auto count = static_cast<double>(sampleCount);
    const double duration = count / SystemChannel::sampleRate;
    const double first = sampleIndex(span.start, count);
    const double last = sampleIndex(span.end, count);
    return span.start < duration && first < last;
}

VoiceReply::Embeddings VoiceEmbedder::embed(const std::vector<Span>& spans, const SystemChannel& channel) const {
    VoiceReply::Embeddings result(spans.size());
    std::vector<bool> valid(spans.size(), false);
    std::vector<sonvex::Span> ranges;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (isEmbeddable(spans[i], channel.sampleCount())) {
            valid[i] = true;
            ranges.push_back(sonvex::Span{spans[i].start, spans[i].end});
        }
    }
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
