#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioEncoderPlanner.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioInputs.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"

namespace sonvex {

/// The LFM3-Audio audio encoder: one model function per call size (rows per
/// call), a convolution cache and a key/value cache carried from call to
/// call. Each function has two sets of output backings used in turn, so a
/// prediction never writes into the cache arrays it reads; the caches are
/// handed on by reference, never copied.
///
/// Not thread-safe; its owner runs one operation at a time.
class LFM3AudioCoreMLEncoder {
public:
    /// Values per audio row.
    static constexpr std::int64_t rowWidth = 2048;
    /// The function kept for live audio; offline encoding uses the others.
    static constexpr std::int64_t liveFunction = 12;

    /// Throws LFM3AudioError: modelNotFound("AudioEncoder functions")
    /// without a function, invalidModel("missing tensor <name>") when the
    /// first function lacks "conv", "k" or "v"; output backings as
    /// outputBackings() refuses them.
    explicit LFM3AudioCoreMLEncoder(const std::map<std::int64_t, std::shared_ptr<platform::ml::MLModel>>& functions);

    /// Zero caches: the next call starts a fresh stream.
    void resetCaches();
    /// Runs the calls in order with the function of `function` rows per
    /// call, appending each call's real rows (float16, rowWidth values each)
    /// to `rows`. A failing call leaves the caches as the calls before it
    /// left them, or, when it fails after taking the new caches, with those.
    void run(const std::vector<LFM3AudioEncoderCall>& calls, std::int64_t function, std::vector<std::uint16_t>& rows);
    /// A whole segment's mel frames in as few calls as possible, from fresh
    /// caches: ceil(frames / 8) rows.
    std::vector<std::uint16_t> encode(const LFM3AudioMelBuffer& mel);
    /// The same into `rows`, replacing what it held. The calls are written
    /// straight into the model's inputs and `rows` is kept by its caller, so
    /// a segment of a size seen before touches no new memory.
    void encode(const LFM3AudioMelBuffer& mel, std::vector<std::uint16_t>& rows);

    /// The function encode() uses for `rows` rows: the smallest offline size
    /// that holds them, else the largest.
    std::int64_t offlineFunction(std::int64_t rows) const;
    /// Which backing set the next call writes into.
    int flip() const noexcept { return flip_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& conv() const noexcept { return conv_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& k() const noexcept { return k_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& v() const noexcept { return v_; }

private:
    struct Function {
        std::shared_ptr<platform::ml::MLModel> model;
        LFM3AudioArrays inputs;
        std::array<LFM3AudioArrays, 2> outputs;
        std::array<std::unique_ptr<LFM3AudioInputs>, 2> providers;
        std::array<platform::ml::MLPredictionOptions, 2> options;
    };

    Function& function(std::int64_t key);
    // One prediction with the function's inputs as written, the caches
    // handed on; appends its first `outputRows` rows.
    void predict(Function& function, std::int64_t outputRows, std::vector<std::uint16_t>& rows);

    std::map<std::int64_t, Function> functions_;
    std::shared_ptr<platform::ml::MLMultiArray> zeroConv_, zeroK_, zeroV_;
    std::shared_ptr<platform::ml::MLMultiArray> conv_, k_, v_;
    int flip_ = 0;
};

}  // namespace sonvex
