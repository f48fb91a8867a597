#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "KorvaneVoiceKit/VoiceFailure.hpp"

namespace korvane {

// The one answer of a run: the embeddings, or why there are none.
struct VoiceReply {
    // One entry per request span, in request order; absent for a span that
    // was not embedded.
    using Embeddings = std::vector<std::optional<std::vector<float>>>;

    struct Embedded {
        std::string model;
        Embeddings embeddings;
        bool operator==(const Embedded&) const = default;
    };
    struct Failed {
        VoiceFailure reason = VoiceFailure::embeddingFailed;
        bool operator==(const Failed&) const = default;
    };

    std::variant<Embedded, Failed> value;

    static VoiceReply embedded(std::string model, Embeddings embeddings) {
        return {Embedded{std::move(model), std::move(embeddings)}};
    }
    static VoiceReply failed(VoiceFailure reason) { return {Failed{reason}}; }

    bool operator==(const VoiceReply&) const = default;
};

}  // namespace korvane
