/*
 * Loads the Cohere encoder and one decoder variant from compiled model bundles, checks that the
 * decoder takes its key/value caches as inputs, and reads the vocabulary that turns token ids back
 * into text. loadModels settles the compute units, checks that the decoder file exists and loads
 * both models. It then calls inspectDecoderCache, which reads the k_cache_0 and attention_mask
 * input constraints through arrayConstraint and dimensionSize, and finally calls loadVocabulary.
 * detokenize stands apart: it drops special ids, gathers byte pieces into UTF-8 and turns word
 * marks into spaces.
 */
#include <algorithm>
#include <string>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/System/FileContents.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"
#include "SonvexAudio/OtherRecognition/CoherePipeline.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {

using platform::ml::MLComputeUnits;
using platform::ml::MLFeatureDescription;
using platform::ml::MLFeatureType;
using platform::ml::MLModel;
using platform::ml::MLMultiArrayShapeConstraintType;

namespace {

// A function-local static, so the logger is built on first use and then shared by every call in
// this file.
const AppLogger& logger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

// The declared multi-array constraint of an input, when it has one.
const platform::ml::MLMultiArrayConstraint* arrayConstraint(const MLModel& model, std::string_view name) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find(name);
    if (found == inputs.end()) return nullptr;
    const MLFeatureDescription& description = found->second;
    // Gives null for an input that is absent, is not a multi-array, or has no declared constraint;
    // callers treat null as a decoder that is not cache-external.
    if (description.type != MLFeatureType::multiArray || !description.multiArrayConstraint) return nullptr;
    return &*description.multiArrayConstraint;
}

// The largest size a declared input may have at a dimension: the largest of
// the enumerated shapes, the upper end of a size range, else the default.
std::int64_t dimensionSize(const platform::ml::MLMultiArrayConstraint& constraint, std::size_t index) {
    const auto& shapes = constraint.shapeConstraint;
    // The default shape's size at this index, or 0 when the default shape has fewer dimensions.
    const std::int64_t fallback = index < constraint.shape.size() ? constraint.shape[index] : 0;
    if (shapes.type == MLMultiArrayShapeConstraintType::enumerated && !shapes.enumeratedShapes.empty()) {
        std::optional<std::int64_t> largest;
        for (const auto& shape : shapes.enumeratedShapes) {
            // Shapes too short for the index are skipped; with enumerated shapes [1,8,108,128] and
            // [1,8,256,128], index 2 gives 256.
            if (index < shape.size()) largest = std::max(largest.value_or(shape[index]), shape[index]);
        }
        return largest.value_or(fallback);
    }
    if (shapes.type == MLMultiArrayShapeConstraintType::range && index < shapes.sizeRangeForDimension.size()) {
        // A range yields its upper bound, which an open range can make very large;
        // inspectDecoderCache rejects anything above maxCacheSlots.
        return shapes.sizeRangeForDimension[index].upperBound();
    }
    return fallback;
}

std::shared_ptr<const MLModel> loadBundle(const std::filesystem::path& path, MLComputeUnits units) {
    platform::ml::MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    return MLModel::load(path, configuration);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Callers check isHexDigit first, so only 'A' to 'F' reach this line.
    return c - 'A' + 10;
}

}  // namespace

std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
    switch (variant) {
        case DecoderVariant::v3:
            return "cohere_decoder_cache_external_v3.mlmodelc";
        case DecoderVariant::v2:
            return "cohere_decoder_cache_external_v2.mlmodelc";
        case DecoderVariant::v1:
            return "cohere_decoder_cache_external.mlmodelc";
    }
    return "";
}

// v2 and v3 decoders take a fixed-length attention_mask, which inspectDecoderCache checks against
// the cache length; v1 skips that check.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant != DecoderVariant::v1; }

std::string_view CoherePipeline::caseName(DecoderVariant variant) {
    switch (variant) {
        case DecoderVariant::v3:
            return "v3";
        case DecoderVariant::v2:
            return "v2";
        case DecoderVariant::v1:
            return "v1";
    }
    return "";
}

std::string_view CoherePipeline::describe(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly:
            return "cpu-only";
        case MLComputeUnits::cpuAndGPU:
            return "cpu-gpu";
        case MLComputeUnits::all:
            return "all";
        case MLComputeUnits::cpuAndNeuralEngine:
            return "cpu-ane";
    }
    return "unknown";
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(
    const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
    const std::filesystem::path& vocabDir, DecoderVariant decoderVariant, std::optional<MLComputeUnits> computeUnits,
    std::optional<MLComputeUnits> encoderComputeUnits, std::optional<MLComputeUnits> decoderComputeUnits) {
    // Each model falls back to computeUnits and then to CPU plus Neural Engine; passing only
    // decoderComputeUnits = cpuOnly gives the encoder cpuAndNeuralEngine and the decoder cpuOnly.
    const MLComputeUnits base = computeUnits.value_or(MLComputeUnits::cpuAndNeuralEngine);
    const MLComputeUnits encoderUnits = encoderComputeUnits.value_or(base);
    const MLComputeUnits decoderUnits = decoderComputeUnits.value_or(base);
    const auto encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const auto decoderPath = decoderDir / std::string(compiledFileName(decoderVariant));
    const std::string variantName(caseName(decoderVariant));

    std::error_code error;
    // The error_code overload does not throw; when the check itself fails it returns false, which
    // also ends in modelNotFound.
    if (!std::filesystem::exists(decoderPath, error)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                            " (variant: " + variantName + ").");
    }

    logger().info("Loading encoder from " + encoderPath.string() + " (" + std::string(describe(encoderUnits)) + ")");
    LoadedModels models;
    models.encoder = loadBundle(encoderPath, encoderUnits);
    logger().info("Loading decoder from " + decoderPath.string() + " (" + std::string(describe(decoderUnits)) + ")");
    models.decoder = loadBundle(decoderPath, decoderUnits);

    // The slot count comes from the loaded decoder rather than CohereAsrConfig::maxSeqLen; the
    // call throws decodingFailed when the decoder's cache inputs don't fit.
    models.cacheLength = inspectDecoderCache(*models.decoder, decoderVariant, decoderPath);
    const auto* cache = arrayConstraint(*models.decoder, "k_cache_0");
    // inspectDecoderCache has already thrown when k_cache_0 is missing, so the cache's own data
    // type is the one used here.
    models.cacheDataType = cache != nullptr ? cache->dataType : platform::ml::MLMultiArrayDataType::float16;
    logger().info("Decoder " + variantName + ": " + std::to_string(models.cacheLength) + "-slot KV cache");

    // The vocabulary is read last, so a bad vocab.json is reported only after both models have
    // loaded.
    models.vocabulary = loadVocabulary(vocabDir);
    models.decoderVariant = decoderVariant;
    models.encoderComputeUnits = encoderUnits;
    models.decoderComputeUnits = decoderUnits;
    return models;
}

std::int64_t CoherePipeline::inspectDecoderCache(const MLModel& decoder, DecoderVariant variant,
                                                 const std::filesystem::path& path) {
    const auto* cache = arrayConstraint(decoder, "k_cache_0");
    // The cache must be rank 4; index 2 of its shape is read as the slot count.
    if (cache == nullptr || cache->shape.size() != 4) {
        throw CohereAsrError::decodingFailed("Decoder at " + path.string() +
                                             " is not cache-external (missing rank-4 k_cache_0).");
    }
    const std::int64_t length = dimensionSize(*cache, 2);
    if (length < 1) {
        throw CohereAsrError::decodingFailed("Decoder at " + path.string() +
                                             " declares an empty KV cache (k_cache_0 shape " +
                                             platform::ml::shapeDescription(cache->shape) + ").");
    }
    // An open or huge range would ask for caches no memory holds.
    if (length > maxCacheSlots) {
        throw CohereAsrError::decodingFailed("Decoder at " + path.string() + " declares a " + std::to_string(length) +
                                             "-slot KV cache, more than the " + std::to_string(maxCacheSlots) +
                                             " slots a host can hold (k_cache_0 shape " +
                                             platform::ml::shapeDescription(cache->shape) + ").");
    }
    // v1 has no static mask, so its cache length is accepted as it stands.
    if (!usesStaticSelfMask(variant)) return length;
    const auto* mask = arrayConstraint(decoder, "attention_mask");
    // The mask's last dimension must equal the slot count: a 108-slot cache needs an
    // attention_mask whose last size is 108.
    if (mask == nullptr || mask->shape.empty() || dimensionSize(*mask, mask->shape.size() - 1) != length) {
        throw CohereAsrError::decodingFailed(
            "Decoder at " + path.string() + ": static attention_mask length does not match the " +
            std::to_string(length) + "-slot KV cache (variant " + std::string(caseName(variant)) + ").");
    }
    return length;
}

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const std::filesystem::path& folder) {
    const std::string bytes = platform::readFileContents(folder / "vocab.json");
    std::map<std::string, std::string> object;
    try {
        object = Tokenizer::parseVocab(bytes);
    } catch (const TokenizerError& error) {
        // Only a format error becomes modelNotFound; any other tokenizer error propagates
        // unchanged.
        if (error.kind() == TokenizerError::Kind::unexpectedFormat) {
            throw CohereAsrError::modelNotFound("Invalid vocab.json format");
        }
        throw;
    }
    Vocabulary vocabulary = Tokenizer::idTable(object);
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

std::string CoherePipeline::detokenize(std::span<const std::int32_t> ids, const Vocabulary& vocabulary) {
    if (ids.empty()) return {};
    std::string text;
    std::string pending;
    // Byte pieces collect in pending and are repaired as one UTF-8 run, so a character split
    // across several byte pieces is joined before repair.
    const auto flush = [&] {
        if (pending.empty()) return;
        text += platform::unicode::repairingUtf8(pending);
        pending.clear();
    };
    for (const std::int32_t id : ids) {
        // Ids 0 to 4 (unknown, no speech, pad, end and start) never produce text.
        if (id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto found = vocabulary.find(id);
        // Ids absent from the vocabulary are skipped without error.
        if (found == vocabulary.end()) continue;
        const std::string& piece = found->second;
        // Empty pieces and control pieces beginning "<|" produce nothing.
        if (piece.empty() || piece.starts_with("<|")) continue;
        // A byte piece is exactly six characters, such as "<0x41>", which appends byte 4 × 16 + 1
        // = 65 to pending.
        if (piece.size() == 6 && piece.starts_with("<0x") && piece[5] == '>' && isHexDigit(piece[3]) &&
            isHexDigit(piece[4])) {
            pending.push_back(static_cast<char>(hexValue(piece[3]) * 16 + hexValue(piece[4])));
            continue;
        }
        // A text piece ends any byte run, so the pending bytes go out first to keep the text in
        // order.
        flush();
        // Pieces of a vocabulary read from JSON are valid UTF-8; one built
        // any other way may not be, and the text must be.
        text += platform::unicode::repairingUtf8(piece);
    }
    // Byte pieces left at the end of the ids are flushed here.
    flush();

    // Word marks become spaces; blanks and tabs (not line breaks) are trimmed.
    static constexpr std::string_view wordMark = "\u2581";
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, wordMark.size(), wordMark) == 0) {
            spaced.push_back(' ');
            i += wordMark.size();
        } else {
            spaced.push_back(text[i++]);
        }
    }
    const auto first = spaced.find_first_not_of(" \t");
    // Text made only of blanks or tabs gives an empty string.
    if (first == std::string::npos) return {};
    const auto last = spaced.find_last_not_of(" \t");
    return spaced.substr(first, last - first + 1);
}

}  // namespace sonvex
