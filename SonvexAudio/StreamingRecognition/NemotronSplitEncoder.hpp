#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
class MLModelConfiguration;
}  // namespace platform::ml

namespace sonvex {

struct NemotronMultilingualStreamingConfig;

// The multilingual cache-aware encoder cut into three compiled models: a
// front end ("encoder_frontend.mlmodelc") and the two halves of the layer
// stack ("encoder_body_0_11.mlmodelc", "encoder_body_12_23.mlmodelc"). It
// takes and gives the whole encoder's features ("mel", "mel_length",
// "cache_channel", "cache_time", "cache_len", "prompt_id" in; "encoded",
// "encoded_length", "cache_channel_out", "cache_time_out", "cache_len_out"
// out): the caches [1, L, A, B] are cut in two halves of L / 2 layers on the
// way in and joined again on the way out. Immutable once loaded, so several
// threads may run it at once.
class NemotronSplitEncoder {
public:
    NemotronSplitEncoder(std::shared_ptr<const platform::ml::MLModel> frontend,
                         std::shared_ptr<const platform::ml::MLModel> lowerLayers,
                         std::shared_ptr<const platform::ml::MLModel> upperLayers);

    // Loads the three pieces from `folder`, front end first; the first
    // failure ends the load (ASRError::processingFailed "Split encoder piece
    // <name> not found in <folder>" for a missing one, the runtime's own
    // error for one that does not load). Only compiled models are taken.
    static std::shared_ptr<NemotronSplitEncoder> load(const std::filesystem::path& folder,
                                                      const platform::ml::MLModelConfiguration& configuration);
    static std::shared_ptr<platform::ml::MLModel> loadPiece(const std::string& name,
                                                            const std::filesystem::path& folder,
                                                            const platform::ml::MLModelConfiguration& configuration);

    // Throws ASRError::processingFailed ("The split encoder (mel ...") unless
    // the front end's declared "mel" is [1, melFeatures, totalMelFrames] and
    // both halves declare the configuration's caches with half the layers.
    void validate(const NemotronMultilingualStreamingConfig& config) const;

    // The three pieces in turn. The halves read their layers of the incoming
    // caches where they lie; when both declare their cache outputs as
    // float32 arrays of exactly a half's shape, they write them straight into
    // the joined caches (else the halves' outputs are joined with
    // stackLayers). Throws
    // ASRError::processingFailed for a missing input or piece output ("Split
    // encoder: missing <name>") or caches it cannot cut or join; the
    // runtime's prediction errors pass unchanged. The inputs are only read.
    std::shared_ptr<platform::ml::MLFeatureProvider> prediction(const platform::ml::MLFeatureProvider& input) const;

    // Layers start ..< end of batch entry 0 of a float32 [N, L, A, B] cache,
    // as a new contiguous [1, end - start, A, B] array (read through the
    // source's strides). ASRError::processingFailed "Split encoder:
    // unexpected cache layout <shape>" for another rank or element type, or
    // fewer than `end` layers.
    static std::shared_ptr<platform::ml::MLMultiArray> sliceLayers(const platform::ml::MLMultiArray& source,
                                                                   std::int64_t start, std::int64_t end);
    // `first` followed by `second` along dimension 1, as a new float32 array.
    // ASRError::processingFailed "Split encoder: cannot stack caches <shape>
    // and <shape>" unless both are float32 of rank 4 with equal dimensions
    // 0, 2 and 3.
    static std::shared_ptr<platform::ml::MLMultiArray> stackLayers(const platform::ml::MLMultiArray& first,
                                                                   const platform::ml::MLMultiArray& second);

    const platform::ml::MLModel& frontend() const noexcept { return *frontend_; }
    const platform::ml::MLModel& lowerLayers() const noexcept { return *lowerLayers_; }
    const platform::ml::MLModel& upperLayers() const noexcept { return *upperLayers_; }

    static constexpr const char* frontendFile = "encoder_frontend.mlmodelc";
    static constexpr const char* lowerLayersFile = "encoder_body_0_11.mlmodelc";
    static constexpr const char* upperLayersFile = "encoder_body_12_23.mlmodelc";

private:
    std::shared_ptr<const platform::ml::MLModel> frontend_;
    std::shared_ptr<const platform::ml::MLModel> lowerLayers_;
    std::shared_ptr<const platform::ml::MLModel> upperLayers_;
};

// The only chunk length the split encoder is built for.
inline constexpr int splitEncoderChunkMs = 2240;
// The repository's sub-folder of the split encoder: "encoder-split/2240ms".
const std::string& splitEncoderSubfolder();

}  // namespace sonvex
