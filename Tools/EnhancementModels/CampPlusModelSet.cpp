/*
 * Builds the two "campplus" test graphs with GraphBuilder and writes them as bundles. The
 * preprocessor rescales a waveform and reuses the diarizer set's log-mel framing. The model
 * reduces those features over time to per-band log spreads and projects them to a speaker vector.
 * write passes default Options to both writers, building them in a sibling ".building" folder
 * before replacing "campplus".
 */
#include "Tools/EnhancementModels/CampPlusModelSet.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "Tools/DiarizerModels/DiarizerModelSet.hpp"

#include <system_error>

namespace korvane::tools {

namespace fs = std::filesystem;
using platform::ml::GraphBuilder;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLSizeRange;

namespace {
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr std::int64_t bins = 80;
constexpr std::int64_t voiceBands = 40;
constexpr std::int64_t embeddingDimension = 192;
}  // namespace

void CampPlusModelSet::writePreprocessor(const fs::path& bundle, const Options& options) {
    GraphBuilder graph;
    graph.metadata().shortDescription = "Log-mel filter-bank energies, 80 bands, 25 ms frames every 10 ms (test model)";
    const auto waveform =
        graph.addRangeInput("waveform", f32, {1, 16000}, {MLSizeRange::between(1, 1), MLSizeRange::atLeast(400)});
    // The waveform arrives at the 16-bit scale.
    const auto scaled = graph.mul(waveform, graph.scalar(1.0f / 32768.0f));
    auto features = DiarizerModelSet::logMelFrames(graph, scaled, 3);  // [1, T, 80]
    // -1 lets the reshape infer T, dropping only the leading batch axis.
    if (options.rankTwoFeatures) features = graph.reshape(features, {-1, bins});
    // withoutFeatures renames the output; the tensor is the same.
    graph.addOutput(options.withoutFeatures ? "fbank" : "features", features);
    options.package ? graph.writePackage(bundle) : graph.writeCompiled(bundle);
}

void CampPlusModelSet::writeModel(const fs::path& bundle, const Options& options) {
    GraphBuilder graph;
    graph.metadata().shortDescription = "Band-movement statistics projected to a 192-value speaker vector (test model)";
    const auto feats =
        graph.addRangeInput("feats", f32, {1, 100, bins},
                            {MLSizeRange::between(1, 1), MLSizeRange::atLeast(1), MLSizeRange::between(bins, bins)});
    // Variance per band is taken as E[x²] − E[x]² over time; keeping the reduced axis leaves both
    // operands [1, 1, 80].
    const auto mean = graph.reduceMean(feats, {1}, true);                      // [1, 1, 80]
    const auto meanSquare = graph.reduceMean(graph.square(feats), {1}, true);  // [1, 1, 80]
    // Rounding can make that difference slightly negative, and a constant band gives 0. The 1e-6
    // floor keeps sqrt and log finite: a constant band ends at spread 1e-3, log spread about
    // −6.91.
    const auto spread = graph.sqrt(graph.maximum(graph.sub(meanSquare, graph.square(mean)), graph.scalar(1e-6f)));
    const auto logSpread = graph.slice(graph.log(spread), {2}, {0}, {voiceBands});  // [1, 1, 40]
    // Removing the mean over the 40 bands cancels any factor shared by all spreads: doubling every
    // spread adds ln 2 to each log, which cancels here.
    const auto shape = graph.sub(logSpread, graph.reduceMean(logSpread, {2}, true));
    const auto statistics = graph.reshape(shape, {1, voiceBands});
    // A fixed seed gives the same 192×40 matrix on every write.
    const auto projection = DiarizerModelSet::seededProjection(0xCA3B1A5Eull, embeddingDimension, voiceBands);
    auto embedding =
        graph.linear(statistics, graph.addConstant("projection", {embeddingDimension, voiceBands}, projection));
    if (options.float16Embedding) embedding = graph.cast(embedding, MLMultiArrayDataType::float16);
    graph.addOutput("embedding", embedding);
    options.package ? graph.writePackage(bundle) : graph.writeCompiled(bundle);
}

fs::path CampPlusModelSet::write(const fs::path& modelsRoot) {
    const fs::path folder = modelsRoot / "campplus";
    const fs::path building = modelsRoot / "campplus.building";
    // Errors from clearing are dropped through the error_code; create_directories and rename still
    // throw.
    std::error_code ignored;
    fs::remove_all(building, ignored);
    fs::create_directories(building);
    writePreprocessor(building / sonvex::ModelNames::CampPlus::preprocessorFile, {});
    writeModel(building / sonvex::ModelNames::CampPlus::modelFile, {});
    // The old folder goes only after both bundles were written.
    fs::remove_all(folder, ignored);
    fs::rename(building, folder);
    return folder;
}

}  // namespace korvane::tools
