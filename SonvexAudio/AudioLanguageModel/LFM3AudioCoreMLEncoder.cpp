/*
 * Runs an audio encoder that is split into model functions keyed by rows per call, carrying a
 * convolution cache and a key/value cache from one prediction to the next. The constructor builds,
 * for each function, one set of input arrays plus two alternating sets of output backings,
 * providers and prediction options. It also builds zero-filled cache arrays shaped like the first
 * function's cache inputs. run() converts prepared calls into the chosen function's inputs, while
 * encode() lets a fresh LFM3AudioEncoderPlanner write each call straight into them. Both paths end
 * in predict(), which hands the current caches in, adopts the cache outputs and appends the real
 * embedding rows.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioCoreMLEncoder.hpp"

#include "Platform/ML/Float16.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"

#include <algorithm>

namespace sonvex {

using platform::ml::MLMultiArray;

namespace {

// Every named lookup goes through here, so a model lacking an expected input or output fails with
// that tensor's name instead of a null array being dereferenced.
const std::shared_ptr<MLMultiArray>& tensor(const LFM3AudioArrays& arrays, const std::string& name) {
    const auto found = arrays.find(name);
    if (found == arrays.end() || !found->second) throw LFM3AudioError::invalidModel("missing tensor " + name);
    return found->second;
}

// The element count must match exactly, so a call planned for another function size is refused
// before any float16 bits are written.
void writeHalf(MLMultiArray& array, const std::vector<float>& values) {
    if (array.count() != static_cast<std::int64_t>(values.size())) {
        throw LFM3AudioError::processingFailed("encoder input size " + std::to_string(values.size()) + " vs " +
                                               std::to_string(array.count()));
    }
    platform::ml::convertFloat32ToFloat16(values.data(), array.data<std::uint16_t>(), values.size());
}

}  // namespace

LFM3AudioCoreMLEncoder::LFM3AudioCoreMLEncoder(
    const std::map<std::int64_t, std::shared_ptr<platform::ml::MLModel>>& functions) {
    if (functions.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder functions");
    for (const auto& [rows, model] : functions) {
        Function function;
        function.model = model;
        const auto& description = model->modelDescription();
        // Both providers are built over this one set of input arrays, so inputs written once feed
        // whichever provider predicts next.
        function.inputs = zeroInputs(description);
        // Two of everything a prediction writes: predict() alternates between them by flip_, so
        // the outputs just adopted as caches are never the backings the next prediction writes
        // into.
        for (int i = 0; i < 2; ++i) {
            function.outputs[i] = outputBackings(description);
            function.providers[i] = std::make_unique<LFM3AudioInputs>(function.inputs);
            function.options[i].setOutputBackings({function.outputs[i].begin(), function.outputs[i].end()});
        }
        functions_.emplace(rows, std::move(function));
    }
    // std::map orders its keys, so the cache shapes come from the smallest-key function; the same
    // zero arrays are later handed to whichever function runs.
    const LFM3AudioArrays& inputs = functions_.begin()->second.inputs;
    zeroConv_ = makeArray(tensor(inputs, "conv")->shape(), 0.0f);
    zeroK_ = makeArray(tensor(inputs, "k")->shape(), 0.0f);
    zeroV_ = makeArray(tensor(inputs, "v")->shape(), 0.0f);
    conv_ = zeroConv_;
    k_ = zeroK_;
    v_ = zeroV_;
}

void LFM3AudioCoreMLEncoder::resetCaches() {
    // Rewrites the zero arrays as float16 zero bits (0x0000 is +0.0) rather than relying on their
    // contents, then points the caches back at them, releasing any output backings they held.
    for (const auto& zero : {zeroConv_, zeroK_, zeroV_}) {
        std::fill_n(zero->data<std::uint16_t>(), zero->count(), std::uint16_t{0});
    }
    conv_ = zeroConv_;
    k_ = zeroK_;
    v_ = zeroV_;
}

LFM3AudioCoreMLEncoder::Function& LFM3AudioCoreMLEncoder::function(std::int64_t key) {
    const auto found = functions_.find(key);
    if (found == functions_.end()) throw LFM3AudioError::modelNotFound("AudioEncoder function n" + std::to_string(key));
    return found->second;
}

void LFM3AudioCoreMLEncoder::run(const std::vector<LFM3AudioEncoderCall>& calls, std::int64_t key,
                                 std::vector<std::uint16_t>& rows) {
    for (const auto& call : calls) {
        // An unknown key throws modelNotFound at the first call; with no calls nothing is checked
        // and nothing changes.
        Function& chosen = function(key);
        writeHalf(*tensor(chosen.inputs, "mel"), call.mel);
        writeHalf(*tensor(chosen.inputs, "m1"), call.m1);
        writeHalf(*tensor(chosen.inputs, "m2"), call.m2);
        writeHalf(*tensor(chosen.inputs, "mask"), call.mask);
        predict(chosen, call.outputRows, rows);
    }
}

void LFM3AudioCoreMLEncoder::predict(Function& function, std::int64_t outputRows, std::vector<std::uint16_t>& rows) {
    // The caches handed in are the outputs of the other backing set, left by the previous
    // prediction.
    LFM3AudioInputs& provider = *function.providers[flip_];
    provider.set(conv_, "conv");
    provider.set(k_, "k");
    provider.set(v_, "v");
    function.model->prediction(provider, function.options[flip_]);

    const LFM3AudioArrays& outputs = function.outputs[flip_];
    auto conv = tensor(outputs, "conv_out");
    auto k = tensor(outputs, "k_out");
    auto v = tensor(outputs, "v_out");
    conv_ = std::move(conv);
    k_ = std::move(k);
    v_ = std::move(v);
    // Toggling only after the outputs are adopted makes the next prediction write into the set
    // that conv_, k_ and v_ do not point at.
    flip_ ^= 1;

    const MLMultiArray& emb = *tensor(outputs, "emb");
    // Only the first outputRows rows are real: outputRows 3 needs 3 x 2048 = 6144 float16 values,
    // and any rows after them are dropped.
    const std::int64_t needed = outputRows * rowWidth;
    if (emb.count() < needed || emb.dataType() != platform::ml::MLMultiArrayDataType::float16) {
        throw LFM3AudioError::processingFailed("encoder output size " + std::to_string(needed) + " vs " +
                                               std::to_string(emb.count()));
    }
    const auto* values = emb.data<std::uint16_t>();
    rows.insert(rows.end(), values, values + needed);
}

std::int64_t LFM3AudioCoreMLEncoder::offlineFunction(std::int64_t rows) const {
    std::vector<std::int64_t> keys;
    for (const auto& entry : functions_) {
        // Keys come out of the map ascending, so the first fit is the smallest; the live size is
        // used only when it is the sole function. With keys 12, 25 and 50: 10 rows pick 25, 30
        // rows pick 50, and 80 rows pick 50, the largest.
        if (entry.first != liveFunction) keys.push_back(entry.first);
    }
    if (keys.empty()) {
        for (const auto& entry : functions_) keys.push_back(entry.first);
    }
    const auto fits = std::find_if(keys.begin(), keys.end(), [&](std::int64_t key) { return key >= rows; });
    return fits != keys.end() ? *fits : keys.back();
}

std::vector<std::uint16_t> LFM3AudioCoreMLEncoder::encode(const LFM3AudioMelBuffer& mel) {
    std::vector<std::uint16_t> rows;
    encode(mel, rows);
    return rows;
}

void LFM3AudioCoreMLEncoder::encode(const LFM3AudioMelBuffer& mel, std::vector<std::uint16_t>& rows) {
    resetCaches();
    // Frames are rounded up to whole rows of 8: 100 frames give 13 rows. Zero frames give 0 rows,
    // which picks the smallest offline function and one final call that appends nothing.
    const std::int64_t needed =
        (mel.frames + LFM3AudioEncoderPlanner::framesPerRow - 1) / LFM3AudioEncoderPlanner::framesPerRow;
    const std::int64_t key = offlineFunction(needed);
    Function& chosen = function(key);
    // A fresh planner per segment starts with no context, no pending frames and no rows emitted,
    // matching the caches just reset.
    LFM3AudioEncoderPlanner planner(key);
    // The calls go straight into the function's inputs; a model whose inputs
    // have other sizes is refused as run() refuses it.
    const LFM3AudioEncoderCallSizes sizes = planner.callSizes();
    const auto input = [&](const std::string& name, std::int64_t size) {
        MLMultiArray& array = *tensor(chosen.inputs, name);
        if (array.count() != size) {
            throw LFM3AudioError::processingFailed("encoder input size " + std::to_string(size) + " vs " +
                                                   std::to_string(array.count()));
        }
        // The span views the model input's own float16 storage, so the planner writes there
        // without intermediate call vectors.
        return std::span<std::uint16_t>(array.data<std::uint16_t>(), static_cast<std::size_t>(size));
    };
    const LFM3AudioEncoderCallArrays arrays{input("mel", sizes.mel), input("m1", sizes.m1), input("m2", sizes.m2),
                                            input("mask", sizes.mask)};
    rows.clear();
    rows.reserve(static_cast<std::size_t>(needed * rowWidth));
    // With final set, the whole segment is planned in this one step, and each call is predicted
    // before the next one overwrites the shared inputs.
    planner.plan(mel, true, arrays, [&](std::int64_t outputRows) { predict(chosen, outputRows, rows); });
}

}  // namespace sonvex
