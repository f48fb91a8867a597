/*
 * Fills a UnifiedModelSet from one folder in a fixed order. The encoder loads first under the
 * caller's configuration, then the decoder and joint network on the CPU only, then the tokenizer,
 * and last the prompt array when the family has a language. A load that throws stops the sequence,
 * so the fields after it keep what they held before the call.
 */
#include "SonvexAudio/StreamingRecognition/UnifiedModelSet.hpp"

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedModelFamily.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {

using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

void loadUnifiedModelSet(UnifiedModelSet& models, const std::filesystem::path& folder, const UnifiedModelFamily& family,
                         const std::string& encoderFile, const MLModelConfiguration& encoderConfiguration,
                         UnifiedEncoderPrecision encoderPrecision, const AppLogger& logger) {
    try {
        models.encoder = MLModel::load(folder / encoderFile, encoderConfiguration);
    } catch (const std::exception& error) {
        // Only an int8 encoder failure gets the extra log line pointing at fp16; an fp16 encoder's
        // error passes on unlogged.
        if (encoderPrecision == UnifiedEncoderPrecision::int8) {
            logger.error(
                "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an "
                "execution plan on any compute unit even from an intact download — retry with encoderPrecision: "
                ".fp16 (issue #828). Underlying error: " +
                std::string(error.what()));
        }
        // Rethrows the same exception object, so callers see the original error type and message
        // after the log.
        throw;
    }
    // One fresh CPU-only configuration, independent of encoderConfiguration, serves both the
    // decoder and the joint model.
    MLModelConfiguration cpuOnly;
    cpuOnly.setComputeUnits(MLComputeUnits::cpuOnly);
    models.decoder = MLModel::load(folder / family.decoderFile(), cpuOnly);
    models.jointDecision = MLModel::load(folder / family.jointDecisionFile(), cpuOnly);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / family.vocab());
    // Only the multilingual family has a prompt id; for the English family promptIdArray is left
    // untouched, which is null in a fresh set.
    if (const auto prompt = family.promptId()) {
        models.promptIdArray = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        // A one-element int32 array holding the language's index, for example 0 for en or 127 for
        // auto.
        models.promptIdArray->data<std::int32_t>()[0] = static_cast<std::int32_t>(*prompt);
    }
}

}  // namespace sonvex
