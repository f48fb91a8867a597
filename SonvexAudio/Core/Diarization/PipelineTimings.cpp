/*
 * Holds the stage durations of a diarization run and reports on them. A fixed table pairs each
 * display name with a pointer to its member. stagePercentages and bottleneckStage both walk this
 * table, so its order sets the map keys and the tie-break. The constructor derives both totals
 * from the six stages, while fromJson reads the totals as stored.
 */
#include "SonvexAudio/Core/Diarization/PipelineTimings.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"

namespace sonvex {
namespace {

using Stage = std::pair<const char*, double PipelineTimings::*>;

// The table order matters: bottleneckStage gives ties to the earlier entry.
constexpr std::array<Stage, 6> stages = {{
    {"Model Compilation", &PipelineTimings::modelCompilationSeconds},
    {"Audio Loading", &PipelineTimings::audioLoadingSeconds},
    {"Segmentation", &PipelineTimings::segmentationSeconds},
    {"Embedding Extraction", &PipelineTimings::embeddingExtractionSeconds},
    {"Speaker Clustering", &PipelineTimings::speakerClusteringSeconds},
    {"Post Processing", &PipelineTimings::postProcessingSeconds},
}};

}  // namespace

// With stages 1, 2, 3, 4, 5 and 6, the inference total is 3 + 4 + 5 = 12 and the processing total
// is 21.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds((segmentationSeconds + embeddingExtractionSeconds) + speakerClusteringSeconds),
      totalProcessingSeconds(
          ((((modelCompilationSeconds + audioLoadingSeconds) + segmentationSeconds) + embeddingExtractionSeconds) +
           speakerClusteringSeconds) +
          postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // Written as !(x > 0) so a NaN total also yields an empty map.
    if (!(totalProcessingSeconds > 0)) return percentages;
    // With a total of 21 and segmentation at 3, "Segmentation" maps to about 14.29.
    for (const auto& [name, field] : stages) percentages[name] = this->*field / totalProcessingSeconds * 100;
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const char* best = stages[0].first;
    double longest = this->*stages[0].second;
    // A NaN never compares greater, so it is never taken and, first, wins.
    for (std::size_t i = 1; i < stages.size(); ++i) {
        const double seconds = this->*stages[i].second;
        // A strict comparison keeps the earlier stage when two durations are equal.
        if (seconds > longest) {
            best = stages[i].first;
            longest = seconds;
        }
    }
    return best;
}

nlohmann::json PipelineTimings::toJson() const {
    return {
        {"modelCompilationSeconds", modelCompilationSeconds},
        {"audioLoadingSeconds", audioLoadingSeconds},
        {"segmentationSeconds", segmentationSeconds},
        {"embeddingExtractionSeconds", embeddingExtractionSeconds},
        {"speakerClusteringSeconds", speakerClusteringSeconds},
        {"postProcessingSeconds", postProcessingSeconds},
        {"totalInferenceSeconds", totalInferenceSeconds},
        {"totalProcessingSeconds", totalProcessingSeconds},
    };
}

// The totals are taken as written, not recomputed, so they can disagree with the six stages.
PipelineTimings PipelineTimings::fromJson(const platform::json::Reader& reader) {
    PipelineTimings timings;
    timings.modelCompilationSeconds = reader.get<double>("modelCompilationSeconds");
    timings.audioLoadingSeconds = reader.get<double>("audioLoadingSeconds");
    timings.segmentationSeconds = reader.get<double>("segmentationSeconds");
    timings.embeddingExtractionSeconds = reader.get<double>("embeddingExtractionSeconds");
    timings.speakerClusteringSeconds = reader.get<double>("speakerClusteringSeconds");
    timings.postProcessingSeconds = reader.get<double>("postProcessingSeconds");
    timings.totalInferenceSeconds = reader.get<double>("totalInferenceSeconds");
    timings.totalProcessingSeconds = reader.get<double>("totalProcessingSeconds");
    return timings;
}

}  // namespace sonvex
