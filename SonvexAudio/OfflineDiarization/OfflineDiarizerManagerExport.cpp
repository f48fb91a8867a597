// The optional outputs of a whole-recording run that expose the per-chunk
// embeddings: a JSON file and the result's chunk embeddings.
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonWriter.hpp"
#include "SonvexAudio/OfflineDiarization/EmbeddingExport.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"

namespace sonvex {

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                              const std::vector<int>& labels, const std::filesystem::path& path) const {
    nlohmann::json document = nlohmann::json::array();
    // Labels pair with entries by index, so both lists must be in the same order.
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& entry = timedEmbeddings[i];
        const ExportPayload payload{entry.chunkIndex,   entry.speakerIndex, entry.startFrame,
                                    entry.endFrame,     entry.startTime,    entry.endTime,
                                    entry.embedding256, entry.rho128,       i < labels.size() ? labels[i] : -1};
        document.push_back(payload.toJson());
    }
    // Throws for a non-finite value before anything is written.
    const std::string text = platform::json::writeLine(document);
    // trunc replaces any earlier file, and binary writes the text byte for byte.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the check makes a failed flush show in the stream state; any open, write or
    // close failure becomes one io_error carrying the path.
    file.close();
    if (!file)
        throw std::filesystem::filesystem_error("Cannot write embeddings export", path,
                                                std::make_error_code(std::errc::io_error));
    logger_.info("Exported " + std::to_string(timedEmbeddings.size()) + " embeddings to " + path.string());
}

std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<int>& assignments) const {
    // Entries pair with assignments by index, so a length mismatch yields no chunk embeddings at
    // all rather than a partial list.
    if (timedEmbeddings.size() != assignments.size()) {
        logger_.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                        ") != assignments.count (" + std::to_string(assignments.size()) +
                        "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> chunks;
    chunks.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& entry = timedEmbeddings[i];
        // Speaker ids count from 1; e.g. cluster 0 becomes "S1" and cluster 2 becomes "S3".
        std::string speakerId = "S";
        speakerId += std::to_string(assignments[i] + 1);
        chunks.push_back(ChunkEmbedding{std::move(speakerId), entry.chunkIndex, entry.speakerIndex, entry.startTime,
                                        entry.endTime, entry.embedding256, entry.rho128});
    }
    return chunks;
}

}  // namespace sonvex
