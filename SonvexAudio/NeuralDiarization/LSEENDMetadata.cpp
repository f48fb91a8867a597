/*
 * Reads, writes and checks the LS-EEND model's configuration. decode maps sixteen JSON keys onto
 * the fields, and encode writes the fields back under the same keys. decode checks no ranges, so
 * validate is what rejects bad values. validate throws LSEENDError::initializationFailed for the
 * first field, or the first derived array or chunk size, that it finds out of range.
 */
#include "SonvexAudio/NeuralDiarization/LSEENDMetadata.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace sonvex {
namespace {

// Every validation failure goes through here, so each message has the same prefix and names the
// field's JSON key.
[[noreturn]] void invalid(const char* field, const std::string& reason) {
    throw LSEENDError::initializationFailed("Invalid LS-EEND model config: " + std::string(field) + " " + reason);
}

// Accepts values from least to kMaxCount, both ends included.
void requireCount(std::int64_t value, const char* field, std::int64_t least) {
    if (value < least)
        invalid(field, "must be at least " + std::to_string(least) + " (got " + std::to_string(value) + ")");
    if (value > LSEENDMetadata::kMaxCount) {
        invalid(field, "must be at most " + std::to_string(LSEENDMetadata::kMaxCount) + " (got " +
                           std::to_string(value) + ")");
    }
}

}  // namespace

// Returns the smallest power of two that is not below winLength: 400 gives 512, 512 stays 512, and
// 1 or less gives 1.
std::int64_t LSEENDMetadata::nFFT() const {
    std::int64_t size = 1;
    while (size < winLength) size *= 2;
    return size;
}

// Range checks are left to validate.
LSEENDMetadata LSEENDMetadata::decode(std::string_view json) {
    const auto document = platform::json::parse(json);
    const platform::json::Reader reader(document);
    LSEENDMetadata m;
    m.chunkSize = reader.get<std::int64_t>("chunk_size");
    m.frameDurationSeconds = reader.get<float>("frame_duration_seconds");
    m.maxSpeakers = reader.get<std::int64_t>("max_speakers");
    m.sampleRate = reader.get<std::int64_t>("sample_rate");
    m.maxNspks = reader.get<std::int64_t>("max_nspks");
    m.hopLength = reader.get<std::int64_t>("hop_length");
    m.winLength = reader.get<std::int64_t>("win_length");
    m.nMels = reader.get<std::int64_t>("n_mels");
    m.contextSize = reader.get<std::int64_t>("context_size");
    m.subsampling = reader.get<std::int64_t>("subsampling");
    m.convDelay = reader.get<std::int64_t>("conv_delay");
    m.nUnits = reader.get<std::int64_t>("n_units");
    m.nHeads = reader.get<std::int64_t>("n_heads");
    m.encNLayers = reader.get<std::int64_t>("enc_n_layers");
    m.decNLayers = reader.get<std::int64_t>("dec_n_layers");
    m.convKernelSize = reader.get<std::int64_t>("conv_kernel_size");
    return m;
}

// Writes each field under the same key that decode reads it from.
std::string LSEENDMetadata::encode() const {
    nlohmann::json object = {
        {"chunk_size", chunkSize},     {"frame_duration_seconds", frameDurationSeconds},
        {"max_speakers", maxSpeakers}, {"sample_rate", sampleRate},
        {"max_nspks", maxNspks},       {"hop_length", hopLength},
        {"win_length", winLength},     {"n_mels", nMels},
        {"context_size", contextSize}, {"subsampling", subsampling},
        {"conv_delay", convDelay},     {"n_units", nUnits},
        {"n_heads", nHeads},           {"enc_n_layers", encNLayers},
        {"dec_n_layers", decNLayers},  {"conv_kernel_size", convKernelSize},
    };
    return object.dump();
}

void LSEENDMetadata::validate() const {
    requireCount(chunkSize, "chunk_size", 1);
    // Combined with isfinite, the negated comparison makes NaN, infinities, zero and negative
    // values all fail.
    if (!std::isfinite(frameDurationSeconds) || !(frameDurationSeconds > 0)) {
        invalid("frame_duration_seconds", "must be a positive finite number");
    }
    requireCount(maxSpeakers, "max_speakers", 1);
    requireCount(sampleRate, "sample_rate", 1);
    requireCount(maxNspks, "max_nspks", 1);
    requireCount(hopLength, "hop_length", 1);
    requireCount(winLength, "win_length", 1);
    requireCount(nMels, "n_mels", 1);
    // contextSize and convDelay are the only counts allowed to be 0.
    requireCount(contextSize, "context_size", 0);
    requireCount(subsampling, "subsampling", 1);
    requireCount(convDelay, "conv_delay", 0);
    requireCount(nUnits, "n_units", 1);
    requireCount(nHeads, "n_heads", 1);
    requireCount(encNLayers, "enc_n_layers", 1);
    requireCount(decNLayers, "dec_n_layers", 1);
    requireCount(convKernelSize, "conv_kernel_size", 1);
    // This is checked before headDim() feeds the size checks below.
    if (nHeads > nUnits) invalid("n_heads", "must not exceed n_units (" + std::to_string(nUnits) + ")");

    // Every count is at most 2^20, so these products stay far inside 64 bits
    // once each is checked against the bound in turn.
    const auto check = [](double elements, const char* field) {
        if (elements > static_cast<double>(kMaxStateElements)) invalid(field, "makes an array too large");
    };
    const double head = static_cast<double>(headDim());
    check(static_cast<double>(encNLayers) * static_cast<double>(nHeads) * head * head, "enc_n_layers");
    check(static_cast<double>(encNLayers) * static_cast<double>(convKernelSize) * static_cast<double>(nUnits),
          "conv_kernel_size");
    check(static_cast<double>(nUnits) * 2.0 * static_cast<double>(convDelay), "conv_delay");
    check(static_cast<double>(decNLayers) * static_cast<double>(maxNspks) * static_cast<double>(nHeads) * head * head,
          "dec_n_layers");
    // chunkSize × maxSpeakers is the size of the probability output.
    check(static_cast<double>(chunkSize) * static_cast<double>(maxSpeakers), "max_speakers");
    const double melChunk = static_cast<double>(chunkSize) * static_cast<double>(subsampling);
    // The audio chunk spans chunkSize·subsampling hops plus one FFT window.
    check(melChunk * static_cast<double>(hopLength) + static_cast<double>(nFFT()), "hop_length");
    const double melInput =
        (static_cast<double>(chunkSize) - 1) * static_cast<double>(subsampling) + 2.0 * contextSize + 1;
    check(melInput * static_cast<double>(nMels), "n_mels");

    // Chunk lengths of the two queues, context included. The right contexts
    // (nFFT/2 − hop, context − subsampling + 1) may be negative.
    const std::int64_t audioPadded = chunkSize * subsampling * hopLength + nFFT() - hopLength;
    if (audioPadded < 1) invalid("hop_length", "leaves no audio in a chunk");
    if (melFrames() < 1) invalid("context_size", "leaves no mel frames in a chunk");
}

}  // namespace sonvex
