#pragma once

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {
class Reader;
}

namespace sonvex {

// Stage durations of one diarization run, in seconds.
struct PipelineTimings {
    PipelineTimings() = default;
    // Stores the six stages and sums the two totals from them.
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    // Segmentation + embedding extraction + clustering.
    double totalInferenceSeconds = 0;
    // All six stages.
    double totalProcessingSeconds = 0;

    // Each stage's share of the stored total in percent, keyed by stage name
    // ("Model Compilation", "Audio Loading", "Segmentation", "Embedding
    // Extraction", "Speaker Clustering", "Post Processing"); empty unless the
    // total is above zero.
    std::map<std::string, double> stagePercentages() const;
    // The longest stage by name; ties go to the earlier stage.
    std::string bottleneckStage() const;

    // Every member is written and required; totals are read as they stand.
    nlohmann::json toJson() const;
    static PipelineTimings fromJson(const platform::json::Reader& reader);

    bool operator==(const PipelineTimings&) const = default;
};

}  // namespace sonvex
