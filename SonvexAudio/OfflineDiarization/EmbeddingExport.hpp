#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonvex {

// One exported timed embedding and its final cluster (-2 without a
// centroid, -1 when the run gave no cluster for it).
struct ExportPayload {
    int chunkIndex = 0;
    int speakerIndex = 0;
    int startFrame = 0;
    int endFrame = 0;
    double startTime = 0.0;
    double endTime = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
    int cluster = -1;

    nlohmann::json toJson() const;
    // Every key is required.
    static ExportPayload fromJson(const nlohmann::json& json);
    bool operator==(const ExportPayload&) const = default;
};

// Reads back a file written by the embeddings export.
std::vector<ExportPayload> readExportedEmbeddings(const std::filesystem::path& path);

}  // namespace sonvex
