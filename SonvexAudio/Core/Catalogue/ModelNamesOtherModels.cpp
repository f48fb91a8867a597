/*
 * Builds the required-file sets of the other recognisers, the option classifier and the audio
 * models from the header constants. Fixed sets are function-local statics built on the first call
 * and returned by reference. Functions that take a precision or variant return a new set by value.
 * They match the variant text exactly and fall back to a default set when nothing matches,
 * including when no variant is given. The LFM3Audio sets nest as unions of smaller static sets,
 * each initialised on its own first use, so they can be called in any order.
 */
#include "SonvexAudio/Core/Catalogue/ModelNamesOtherModels.hpp"

namespace sonvex::ModelNames {
namespace {

// Copies the members of each pointed-to set, in the order given, into one new set; the sets are
// passed by address, so the static sets are read without first being copied.
ModelFileSet unionOf(std::initializer_list<const ModelFileSet*> sets) {
    ModelFileSet files;
    for (const ModelFileSet* set : sets) {
        files.insert(set->begin(), set->end());
    }
    return files;
}

}  // namespace

namespace Canary {
ModelFileSet requiredModels(CanaryPrecision precision) {
    // int4 is the starting choice, so both the int4 case and any value outside the three
    // enumerators keep it.
    std::string_view encoderName = encoderInt4;
    std::string_view decoderName = decoderInt4;
    switch (precision) {
        case CanaryPrecision::int4:
            break;
        case CanaryPrecision::fp16:
            encoderName = encoder;
            decoderName = decoder;
            break;
        case CanaryPrecision::int8:
            encoderName = encoderInt8;
            decoderName = decoderInt8;
            break;
    }
    // Five entries: the preprocessor, projection and vocabulary stay the same at every precision,
    // and only the encoder and decoder change.
    return makeFileSet(
        {preprocessorFile, projectionFile, compiledBundle(encoderName), compiledBundle(decoderName), vocabularyFile});
}
}  // namespace Canary

namespace CohereTranscribe {
const ModelFileSet& requiredModels() {
    // The current set uses the v3 decoder; the V2 and legacy sets differ from it only in the
    // decoder.
    static const ModelFileSet files = makeFileSet({encoderCompiledFile, decoderCacheExternalV3CompiledFile, vocab});
    return files;
}

const ModelFileSet& requiredModelsV2() {
    static const ModelFileSet files = makeFileSet({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return files;
}

const ModelFileSet& requiredModelsLegacy() {
    static const ModelFileSet files = makeFileSet({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return files;
}
}  // namespace CohereTranscribe

namespace SenseVoice {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({preprocessorFile, encoderFile});
    return files;
}

ModelFileSet requiredModels(std::optional<std::string_view> precision) {
    std::string_view encoderName = encoderFile;
    // Comparing an empty optional with a literal gives false, so with no precision the default
    // encoder is used, as in requiredModels().
    if (precision == "int8") {
        encoderName = encoderInt8File;
    } else if (precision == "fp32") {
        encoderName = encoderFp32File;
    }
    return makeFileSet({preprocessorFile, encoderName});
}
}  // namespace SenseVoice

namespace ParaformerZh {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files =
        makeFileSet({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return files;
}
}  // namespace ParaformerZh

namespace NemotronTranscribeLite {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files =
        makeFileSet({encoderFile, ctcHeadFile, vocabularyFile, melWindowFile, melFilterbankFile});
    return files;
}
}  // namespace NemotronTranscribeLite

namespace LFM3Audio {
// For example, head gives "coreml/" followed by compiledBundle("LFM3-Head-int8b32").
std::string compiledModelFile(std::string_view name) { return "coreml/" + compiledBundle(name); }

std::string coreAIBundleFile(std::string_view name) {
    std::string file("coreai/");
    file += name;
    file += ".aimodel";
    return file;
}

ModelFileSet coreAIBundleFiles(std::string_view name) {
    const std::string bundle = coreAIBundleFile(name);
    // For example, the depth decoder gives "coreai/DepthDecoder-fp16-gpu.aimodel/main.mlirb", the
    // same folder's "main.hash", and "metadata.json".
    return {bundle + "/main.mlirb", bundle + "/main.hash", bundle + "/metadata.json"};
}

const ModelFileSet& languageModels() {
    static const ModelFileSet files = [] {
        ModelFileSet names;
        // Two backbone stages plus the head make three compiled models.
        for (std::string_view stage : backboneStages) {
            names.insert(compiledModelFile(stage));
        }
        names.insert(compiledModelFile(head));
        return names;
    }();
    return files;
}

const ModelFileSet& sharedRecognitionModels() {
    // The encoder and three assets are used by every recognition variant, with or without the
    // coreai bundles.
    static const ModelFileSet files =
        makeFileSet({compiledModelFile(encoder), packConfigFile, tokenizerFile, embeddingFile});
    return files;
}

const ModelFileSet& recognitionModels() {
    // Seven entries: three language models and four shared files.
    static const ModelFileSet files = unionOf({&languageModels(), &sharedRecognitionModels()});
    return files;
}

const ModelFileSet& speechCodecModels() {
    static const ModelFileSet files = makeFileSet({compiledModelFile(codec), codebookFile, codecHeadFile});
    return files;
}

const ModelFileSet& speechModels() {
    static const ModelFileSet files = [] {
        // Starts from the three codec files and adds the depth decoder and its tables, giving five
        // entries.
        ModelFileSet names = speechCodecModels();
        names.insert(compiledModelFile(depthDecoder));
        names.emplace(depthTablesFile);
        return names;
    }();
    return files;
}

const ModelFileSet& requiredModels() {
    // All twelve files of the default variant.
    static const ModelFileSet files = unionOf({&recognitionModels(), &speechModels()});
    return files;
}

const ModelFileSet& coreAIRequiredModels() {
    static const ModelFileSet files = [] {
        // Six entries: the three files of each of the two bundles.
        ModelFileSet names = coreAIBundleFiles(coreAILanguageModel);
        names.merge(coreAIBundleFiles(coreAIDepthDecoder));
        return names;
    }();
    return files;
}

ModelFileSet requiredModels(std::optional<std::string_view> variant) {
    // Outcomes: "recognition" gives seven files, "coreai" gives seven (the shared recognition
    // files plus the codec files), and "coreai-recognition" gives four. Anything else, including
    // an empty optional, gives all twelve.
    if (variant == "recognition") {
        return recognitionModels();
    }
    if (variant == "coreai") {
        // The language model and depth decoder of this variant come from the
        // newer runtime's repository.
        return unionOf({&sharedRecognitionModels(), &speechCodecModels()});
    }
    if (variant == "coreai-recognition") {
        return sharedRecognitionModels();
    }
    return requiredModels();
}

ModelFileSet coreAIRequiredModels(std::optional<std::string_view> variant) {
    // "recognition" needs only the three files of the language model bundle; any other value needs
    // the six files of both bundles.
    if (variant == "recognition") {
        return coreAIBundleFiles(coreAILanguageModel);
    }
    return coreAIRequiredModels();
}
}  // namespace LFM3Audio

namespace Tamsel {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({modelFile});
    return files;
}
}  // namespace Tamsel

namespace VAD {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({sileroVadFile});
    return files;
}
}  // namespace VAD

namespace FsmnVad {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({preprocessorFile, scorerFile});
    return files;
}
}  // namespace FsmnVad

namespace CampPlus {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({preprocessorFile, modelFile});
    return files;
}
}  // namespace CampPlus

namespace LocalVQE {
std::string_view modelStem(LocalVqeVariant variant) {
    // Every value other than v13 maps to the 1.2 stem.
    return variant == LocalVqeVariant::v13 ? "localvqe-v1.3-4.8M" : "localvqe-v1.2-1.3M";
}

// Builds the stem, a dash, the chunk's text and the compiled extension.
std::string modelFile(LocalVqeVariant variant, LocalVqeChunk chunk) {
    std::string file(modelStem(variant));
    file += '-';
    file += toString(chunk);
    file += ".mlmodelc";
    return file;
}

std::string variantKey(LocalVqeVariant variant, LocalVqeChunk chunk) {
    // Builds the key that a caller passes as the variant: the variant text, a dash and the chunk
    // text, with no stem or extension.
    std::string key(toString(variant));
    key += '-';
    key += toString(chunk);
    return key;
}

const ModelFileSet& allModels() {
    static const ModelFileSet files = [] {
        ModelFileSet names;
        for (LocalVqeVariant variant : allCases<LocalVqeVariant>()) {
            for (LocalVqeChunk chunk : allCases<LocalVqeChunk>()) {
                names.insert(modelFile(variant, chunk));
            }
        }
        return names;
    }();
    return files;
}

ModelFileSet requiredModels(std::optional<std::string_view> variant) {
    // Tries each version and chunk pair in order and returns the first one whose key equals the
    // text exactly; an empty optional or an unknown key falls through.
    if (variant) {
        for (LocalVqeVariant version : allCases<LocalVqeVariant>()) {
            for (LocalVqeChunk chunk : allCases<LocalVqeChunk>()) {
                if (variantKey(version, chunk) == *variant) {
                    return {modelFile(version, chunk)};
                }
            }
        }
    }
    return allModels();
}
}  // namespace LocalVQE

}  // namespace sonvex::ModelNames
