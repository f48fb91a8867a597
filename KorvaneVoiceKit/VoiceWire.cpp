/*
 * Converts request bytes into the request struct, and a reply into its JSON line. decode parses
 * and checks every field, turning any defect into invalidRequest. encode builds an object tagged
 * "Embedded" or "Failed", and if writing it throws, it writes the Failed reply instead.
 */
#include "KorvaneVoiceKit/VoiceWire.hpp"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

namespace korvane::VoiceWire {

namespace {

bool acceptableBound(double value) {
    // Negative zero compares equal to zero and so passes.
    return std::isfinite(value) && value >= 0.0;
}

std::string encodeOrThrow(const VoiceReply& reply) {
    nlohmann::json object = nlohmann::json::object();
    if (const auto* embedded = std::get_if<VoiceReply::Embedded>(&reply.value)) {
        object["_tag"] = "Embedded";
        object["model"] = embedded->model;
        nlohmann::json list = nlohmann::json::array();
        for (const auto& entry : embedded->embeddings) {
            // An absent embedding is written as JSON null, so the entries after it keep their
            // request positions.
            if (!entry) {
                list.push_back(nullptr);
                continue;
            }
            nlohmann::json vector = nlohmann::json::array();
            for (float value : *entry) {
                vector.push_back(platform::json::float32(value));
            }
            list.push_back(std::move(vector));
        }
        object["embeddings"] = std::move(list);
    } else {
        object["_tag"] = "Failed";
        object["reason"] = toString(std::get<VoiceReply::Failed>(reply.value).reason);
    }
    return platform::json::writeLine(object);
}

}  // namespace

std::variant<VoiceRequest, VoiceFailure> decode(std::string_view bytes) {
    std::string file;
    std::vector<std::vector<double>> pairs;
    try {
        nlohmann::json document = platform::json::parse(bytes);
        platform::json::Reader request(document);
        file = request.get<std::string>("file");
        pairs = request.get<std::vector<std::vector<double>>>("spans");
    } catch (const std::exception&) {
        return VoiceFailure::invalidRequest;
    }

    VoiceRequest result;
    result.spans.reserve(pairs.size());
    // Each pair is checked after parsing: [0, 1.5] passes, while [2] or [1, -0.5] fails the whole
    // request. A start above its end is accepted.
    for (const auto& pair : pairs) {
        if (pair.size() != 2 || !acceptableBound(pair[0]) || !acceptableBound(pair[1])) {
            return VoiceFailure::invalidRequest;
        }
        result.spans.push_back(Span{pair[0], pair[1]});
    }
    // A relative path such as "a.wav" is refused; any other path is kept as written.
    if (file.empty() || file.front() != '/') {
        return VoiceFailure::invalidRequest;
    }
    result.file = std::filesystem::path(file);
    return result;
}

std::string encode(const VoiceReply& reply) {
    try {
        return encodeOrThrow(reply);
    } catch (const std::exception&) {
        // The Failed reply holds only a fixed reason text and no floats.
        return encodeOrThrow(VoiceReply::failed(VoiceFailure::embeddingFailed));
    }
}

}  // namespace korvane::VoiceWire
