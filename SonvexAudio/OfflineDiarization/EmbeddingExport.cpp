// The JSON form of one exported timed embedding, and the reader of an export
// file.
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonWriter.hpp"
#include "SonvexAudio/OfflineDiarization/EmbeddingExport.hpp"

namespace sonvex {

// Writes the same nine keys that fromJson requires, so an entry written here has every key the
// reader needs. Each embedding value passes through platform::json::float32 on the way in.
nlohmann::json ExportPayload::toJson() const {
    nlohmann::json embedding = nlohmann::json::array();
    for (const float value : embedding256) embedding.push_back(platform::json::float32(value));
    return nlohmann::json{
        {"chunkIndex", chunkIndex}, {"speakerIndex", speakerIndex}, {"startFrame", startFrame},  {"endFrame", endFrame},
        {"startTime", startTime},   {"endTime", endTime},           {"embedding256", embedding}, {"rho128", rho128},
        {"cluster", cluster}};
}

// Each key is fetched with at(), which throws for a missing key, and get<> throws for a value of
// the wrong type. One incomplete entry therefore fails the whole read instead of leaving a
// default.
ExportPayload ExportPayload::fromJson(const nlohmann::json& json) {
    ExportPayload payload;
    payload.chunkIndex = json.at("chunkIndex").get<int>();
    payload.speakerIndex = json.at("speakerIndex").get<int>();
    payload.startFrame = json.at("startFrame").get<int>();
    payload.endFrame = json.at("endFrame").get<int>();
    payload.startTime = json.at("startTime").get<double>();
    payload.endTime = json.at("endTime").get<double>();
    payload.embedding256 = json.at("embedding256").get<std::vector<float>>();
    payload.rho128 = json.at("rho128").get<std::vector<double>>();
    payload.cluster = json.at("cluster").get<int>();
    return payload;
}

// The file is expected to hold one JSON array of payload objects. Malformed text makes parse
// throw, and an empty array gives an empty vector.
std::vector<ExportPayload> readExportedEmbeddings(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // Every open failure is reported as no_such_file_or_directory, whatever its real cause.
    if (!file)
        throw std::filesystem::filesystem_error("Cannot open embeddings export", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    const auto document = nlohmann::json::parse(file);
    std::vector<ExportPayload> payloads;
    for (const auto& entry : document) payloads.push_back(ExportPayload::fromJson(entry));
    return payloads;
}

}  // namespace sonvex
