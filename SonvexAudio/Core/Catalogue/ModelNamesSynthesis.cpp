/*
 * Builds the file sets each synthesis family needs, and composes file names that depend on a
 * precision, placement, bucket or variant. Fixed sets are function-local statics built on the
 * first call; some are assembled by a lambda that copies another set and adds files. Parameterised
 * sets are rebuilt per call and returned by value. LuxTTS alone consults the process environment,
 * and it passes the value through normalizedVariant before comparing it.
 */
#include "SonvexAudio/Core/Catalogue/ModelNamesSynthesis.hpp"

#include "Platform/System/Environment.hpp"

#include <cctype>

namespace sonvex::ModelNames {
namespace {

// Trims white space and line breaks from both ends and lower-cases ASCII letters.
std::string normalizedVariant(std::string_view text) {
    // Each char is cast to unsigned char before isspace and tolower, because a negative char value
    // passed to them is undefined behaviour. For example, "  ANE\n" becomes "ane".
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    std::string lowered(text);
    for (char& c : lowered) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lowered;
}

}  // namespace

namespace PocketTTS {
std::string_view flowlmStepFileFor(PocketTtsPrecision precision) {
    // fp16 selects flowlm_step. Every other precision selects flowlm_stepv2.
    return precision == PocketTtsPrecision::fp16 ? flowlmStepFile : flowlmStepV2File;
}

const ModelFileSet& requiredModels() {
    // This set equals the result of requiredModels(fp16, gpu).
    static const ModelFileSet files =
        makeFileSet({condPrefillFile, flowlmStepFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    return files;
}

ModelFileSet requiredModels(PocketTtsPrecision precision) {
    // Placement defaults to gpu, so only the flowlm step file varies with precision.
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}

ModelFileSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return makeFileSet({condPrefillFile, flowlmStepFileFor(precision), flowDecoderFusedFile, mimiDecoderFile,
                                constantsBinDir});
        // The ane placement ignores precision. aneState replaces the prefill and step models with
        // the single stateful bundle, giving three entries in all.
        case PocketTtsModelPlacement::ane:
            return makeFileSet(
                {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        case PocketTtsModelPlacement::aneState:
            return makeFileSet({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    // Reached only when placement matches none of the three cases. It returns a copy of the fixed
    // default set.
    return requiredModels();
}
}  // namespace PocketTTS

namespace StyleTTS2 {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files =
        makeFileSet({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
                     fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return files;
}

const ModelFileSet& allModels() {
    // The lambda runs once. It copies the eight required names and adds the six bucket files,
    // fourteen names in all.
    static const ModelFileSet files = [] {
        ModelFileSet names = requiredModels();
        names.merge(makeFileSet({bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                 fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File}));
        return names;
    }();
    return files;
}

// Only exact counts match. For example, 100 returns an empty set and is not rounded up to 128.
ModelFileSet bucketModels(int tokens) {
    switch (tokens) {
        case 64:
            return makeFileSet({bertT64File, fusedDiffusionSamplerT64File});
        case 128:
            return makeFileSet({bertT128File, fusedDiffusionSamplerT128File});
        case 256:
            return makeFileSet({bertT256File, fusedDiffusionSamplerT256File});
        default:
            return {};
    }
}
}  // namespace StyleTTS2

namespace Supertonic3 {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files =
        makeFileSet({textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile});
    return files;
}

const ModelFileSet& requiredFiles() {
    // Six names: the four models plus the config and the Unicode indexer.
    static const ModelFileSet files = [] {
        ModelFileSet names = requiredModels();
        names.merge(makeFileSet({configFile, unicodeIndexerFile}));
        return names;
    }();
    return files;
}

// Leaves out the vector estimator; requiredFiles(veVariant) adds whichever estimator the variant
// selects.
const ModelFileSet& sharedModelFiles() {
    static const ModelFileSet files = makeFileSet({textEncoderFile, durationPredictorFile, vocoderFile});
    return files;
}

const ModelFileSet& companionFiles() {
    static const ModelFileSet files = makeFileSet({configFile, unicodeIndexerFile});
    return files;
}

// The bucket comes before the suffix. For example, suffix "fp16" with bucket 256 gives
// "VectorEstimator_v2_L256_fp16"; with neither, the result is just "VectorEstimator_v2".
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
    std::string name(vectorEstimator);
    if (bucket) {
        name += "_L";
        name += std::to_string(*bucket);
    }
    if (precisionSuffix) {
        name += '_';
        name += *precisionSuffix;
    }
    return name;
}

std::string vectorEstimatorFileFor(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
    std::string file;
    // An engaged suffix counts even when it is empty.
    if (precisionSuffix || bucket) {
        file += variantsSubdir;
        file += '/';
    }
    file += compiledBundle(vectorEstimatorName(precisionSuffix, bucket));
    return file;
}

ModelFileSet requiredFiles(std::optional<std::string_view> veVariant) {
    ModelFileSet files = sharedModelFiles();
    files.insert(companionFiles().begin(), companionFiles().end());
    // Both prefixes are four characters long, so substr(4) leaves only the suffix. Matching is
    // case-sensitive, and "dyn-" alone yields an empty suffix that is still placed in the variants
    // folder.
    if (veVariant && std::string_view(*veVariant).starts_with("dyn-")) {
        files.insert(vectorEstimatorFileFor(veVariant->substr(4), std::nullopt));
    } else if (veVariant && std::string_view(*veVariant).starts_with("ane-")) {
        // "ane-fp16" adds three files, for buckets 128, 256 and 512.
        for (int bucket : aneBuckets) {
            files.insert(vectorEstimatorFileFor(veVariant->substr(4), bucket));
        }
    } else {
        // Covers an absent variant and any unrecognised string, such as "DYN-fp16". With an absent
        // variant the result matches the no-argument requiredFiles().
        files.emplace(vectorEstimatorFile);
    }
    return files;
}
}  // namespace Supertonic3

namespace LuxTts {
std::string defaultVariant() {
    // A value that does not normalise to "gpu" or "ane" is ignored silently, and the code falls
    // back to gpu.
    if (auto value = platform::environmentValue(variantEnvironmentVariable)) {
        std::string variant = normalizedVariant(*value);
        if (variant == gpuVariant || variant == aneVariant) {
            return variant;
        }
    }
    return std::string(gpuVariant);
}

std::string textEncoderFile(std::string_view variant) {
    std::string file(variant);
    file += "/TextEncoder.mlmodelc";
    return file;
}

std::string fmDecoderFile(std::string_view variant) {
    std::string file(variant);
    file += "/FmDecoder.mlmodelc";
    return file;
}

ModelFileSet requiredFiles(std::optional<std::string_view> variant) {
    // A supplied variant is neither normalised nor checked. For example, "ANE" yields
    // "ANE/TextEncoder.mlmodelc".
    const std::string chosen = variant ? std::string(*variant) : defaultVariant();
    return makeFileSet(
        {textEncoderFile(chosen), fmDecoderFile(chosen), vocoder282File, vocoder555File, tokensFile, configFile});
}
}  // namespace LuxTts

namespace Cadrel {
// For example, 512 gives "synthesizer_f512.mlmodelc". Any integer is accepted.
std::string synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }

const ModelFileSet& requiredModels() {
    // Built once: one synthesizer for each of the eight frame buckets plus the encoder, nine names
    // in all.
    static const ModelFileSet files = [] {
        ModelFileSet names;
        for (int frames : frameBuckets) {
            names.insert(synthesizerFile(frames));
        }
        names.emplace(encoderFile);
        return names;
    }();
    return files;
}
}  // namespace Cadrel

namespace Lumset {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({textFile, acousticFile, vocabFile});
    return files;
}

const ModelFileSet& g2pRequiredModels() {
    // Kept apart from requiredModels, so the G2P files are not part of the main Lumset set.
    static const ModelFileSet files = makeFileSet({g2pFile, g2pDataFile});
    return files;
}
}  // namespace Lumset

}  // namespace sonvex::ModelNames
