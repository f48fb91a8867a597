/*
 * Builds the set of file names each recognition family must have on disk, and composes the encoder
 * file names of the two unified families from a family prefix, a precision and a context suffix.
 * Sets that never change are built once, on the first call, in function-local statics and returned
 * by reference. Sets that depend on a precision or a variant are rebuilt on every call and
 * returned by value. Both unified families share the anonymous-namespace helpers and differ only
 * in the prefix they pass and their own file constants.
 */
#include "SonvexAudio/Core/Catalogue/ModelNamesRecognition.hpp"

namespace sonvex::ModelNames {
namespace {

// Only int8 gets the "_int8" marker; any other precision takes the plain name. For example,
// "parakeet_unified" with int8 gives "parakeet_unified_encoder_int8.mlmodelc".
std::string offlineEncoder(std::string_view prefix, UnifiedEncoderPrecision precision) {
    std::string file(prefix);
    file += precision == UnifiedEncoderPrecision::int8 ? "_encoder_int8.mlmodelc" : "_encoder.mlmodelc";
    return file;
}

// For example, "parakeet_unified", fp16 and "70_13_13" give
// "parakeet_unified_encoder_streaming_70_13_13.mlmodelc", the same name as the header's
// streamingEncoderFp16File. The suffix is inserted verbatim, so an empty one leaves "_streaming_"
// directly before the extension.
std::string streamingEncoder(std::string_view prefix, UnifiedEncoderPrecision precision,
                             std::string_view contextSuffix) {
    std::string file(prefix);
    file += "_encoder_streaming_";
    file += contextSuffix;
    file += precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc";
    return file;
}

// Both unified families: the base files, plus the offline encoder when the
// variant asks for the offline recogniser.
template <class OfflineEncoderFile>
ModelFileSet unifiedRequiredModels(ModelFileSet files, std::optional<std::string_view> variant,
                                   OfflineEncoderFile offlineEncoderFile) {
    // An absent variant, or one not starting with "offline" (the test is case-sensitive), returns
    // the base set unchanged.
    if (variant && std::string_view(*variant).starts_with("offline")) {
        // "offline-fp16" selects the fp16 encoder. Any other offline variant, such as "offline" or
        // "offline-int8", falls to int8.
        files.insert(offlineEncoderFile(std::string_view(*variant).ends_with("fp16") ? UnifiedEncoderPrecision::fp16
                                                                                     : UnifiedEncoderPrecision::int8));
    }
    return files;
}

}  // namespace

namespace ASR {
const ModelFileSet& requiredModels() {
    // C++ initialises a function-local static once, even under concurrent first calls. The
    // returned reference stays valid for the life of the program.
    static const ModelFileSet files = makeFileSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return files;
}

const ModelFileSet& requiredModelsFused() {
    static const ModelFileSet files = makeFileSet({preprocessorFile, decoderFile, jointFile});
    return files;
}

ModelFileSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    // This set uses jointV3File in place of jointFile. The encoder name comes from
    // encoderFileName, so the set is rebuilt on each call.
    return makeFileSet({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}

// The repo argument is ignored: every repo gets the same vocabulary file.
std::string_view vocabulary(Repo) { return vocabularyFile; }
}  // namespace ASR

namespace CTC {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({melSpectrogramPath, audioEncoderPath});
    return files;
}

const ModelFileSet& requiredFiles() {
    // Holds the same two models as requiredModels plus the vocabulary.
    static const ModelFileSet files = makeFileSet({melSpectrogramPath, audioEncoderPath, vocabularyPath});
    return files;
}
}  // namespace CTC

namespace TDTJa {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return files;
}
}  // namespace TDTJa

namespace ParakeetEOU {
const ModelFileSet& requiredModels() {
    static const ModelFileSet files = makeFileSet({encoderFile, decoderFile, jointFile, vocab});
    return files;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const ModelFileSet& requiredModels() {
    // Lists the separate decoder and joint bundles and the combined decoder_joint bundle, together
    // with the tokenizer and metadata JSON files.
    static const ModelFileSet files =
        makeFileSet({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return files;
}
}  // namespace NemotronStreaming

namespace ParakeetUnified {
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    return streamingEncoder("parakeet_unified", precision, contextSuffix);
}

std::string offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return offlineEncoder("parakeet_unified", precision);
}

ModelFileSet requiredModels(std::optional<std::string_view> variant) {
    // offlineEncoderFile here resolves to this namespace's function, so the offline encoder gets
    // the "parakeet_unified" prefix. No streaming encoder is ever added.
    return unifiedRequiredModels(makeFileSet({decoderFile, jointDecisionFile, vocab, metadata}), variant,
                                 offlineEncoderFile);
}
}  // namespace ParakeetUnified

namespace NemotronUnified {
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    return streamingEncoder("nemotron_unified", precision, contextSuffix);
}

std::string offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return offlineEncoder("nemotron_unified", precision);
}

ModelFileSet requiredModels(std::optional<std::string_view> variant) {
    // Same shape as ParakeetUnified, except that the offline encoder carries the
    // "nemotron_unified" prefix.
    return unifiedRequiredModels(makeFileSet({decoderFile, jointDecisionFile, vocab, metadata}), variant,
                                 offlineEncoderFile);
}
}  // namespace NemotronUnified

}  // namespace sonvex::ModelNames
