#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KorvaneVoiceKit/VoiceReply.hpp"
#include "KorvaneVoiceKit/VoiceRequest.hpp"
#include "SonvexAudio/Core/Math/Matrix.hpp"

namespace sonvex {
class OfflineDiarizerManager;
}  // namespace sonvex

namespace korvane {

class SystemChannel;

// The voice program's bridge to the speech SDK: the offline diarizer loaded
// from the program's own resources, and the identifier of its embedding
// model.
class VoiceEmbedder {
public:
    // The diarizer's span embedding (one row per span), replaceable in tests.
    using SpanEmbedding = std::function<sonvex::Matrix<float>(const SystemChannel&, const std::vector<sonvex::Span>&)>;

    // Switches the SDK to offline mode and its standard-error mirror off (for
    // the rest of the process), loads "speaker-diarization" from `resources`
    // and hashes its embedding weights. Throws
    // VoiceFailureError(modelsUnavailable) for any failure.
    static std::unique_ptr<VoiceEmbedder> load(const std::filesystem::path& resources);

    // An embedder over another span embedding, with a fixed identifier.
    VoiceEmbedder(std::string model, SpanEmbedding spanEmbedding);
    ~VoiceEmbedder();

    VoiceEmbedder(const VoiceEmbedder&) = delete;
    VoiceEmbedder& operator=(const VoiceEmbedder&) = delete;

    // "community-1@" and the first twelve hexadecimal digits of the SHA-256
    // of the embedding weight file.
    const std::string& model() const { return model_; }

    // One entry per span, in order: the diarizer's vector for a span that
    // starts inside the recording and covers at least one sample, absent for
    // any other. Every valid span goes to the diarizer in one call; none is
    // made when no span is valid. Throws VoiceFailureError(embeddingFailed)
    // when the diarizer fails or does not give one vector per span sent.
    VoiceReply::Embeddings embed(const std::vector<Span>& spans, const SystemChannel& channel) const;

    // Whether `span` would be sent to the diarizer for a recording of
    // `sampleCount` samples of the system channel: the diarizer's own span
    // rule at the channel's rate.
    static bool isEmbeddable(const Span& span, std::int64_t sampleCount);

    // "community-1@" followed by the first twelve lower-case hexadecimal
    // digits of the SHA-256 of the file. Throws when it cannot be read.
    static std::string modelIdentifier(const std::filesystem::path& weightFile);

    // Where the identifier's weight file lives below the resources folder.
    static std::filesystem::path weightFile(const std::filesystem::path& resources);

private:
    std::string model_;
    std::shared_ptr<sonvex::OfflineDiarizerManager> manager_;
    SpanEmbedding spanEmbedding_;
};

}  // namespace korvane
