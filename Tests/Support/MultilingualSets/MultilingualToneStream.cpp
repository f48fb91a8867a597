/*
 * Runs a multilingual streaming transducer over test audio chunk by chunk and checks that each
 * alternative decode model agrees with the plain decoder-plus-joint path. A ToneStream loads the
 * models of one folder once into a shared Models. singleEncoder and statefulEncoder return Encode
 * callables that keep that Models alive. encodeChunks pads the audio, extracts mel per chunk and
 * threads the encoder caches from chunk to chunk. decode runs greedy decoding over the encoded
 * frames and adds gtest expectations at every step; truthOf gives expected tokens in the same
 * Heard form.
 */
#include "Tests/Support/MultilingualSets/MultilingualToneStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLState.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronChunkDecoding.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronStreamingConfig.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"

namespace korvane::test::multilingual {

namespace fs = std::filesystem;
using korvane::tools::MultilingualModelSet;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
namespace arrays = sonvex::StreamingModelArrays;
namespace decoding = sonvex::NemotronChunkDecoding;

// Both roots come from compile-time definitions, so the folders are fixed when the tests are
// built.
fs::path builtRoot() { return KORVANE_MULTILINGUAL_MODELS_ROOT; }
fs::path variantsRoot() { return KORVANE_MULTILINGUAL_VARIANTS_ROOT; }

fs::path variantFolder(int chunkMs, bool latin) {
    return variantsRoot() / MultilingualModelSet::familyFolder(latin) / MultilingualModelSet::chunkFolder(chunkMs);
}

fs::path splitFolder() {
    return variantsRoot() / "encoder-split" / MultilingualModelSet::chunkFolder(MultilingualModelSet::splitChunkMs);
}

// Each slot must exist in the vocabulary, since the looked-up entry is dereferenced directly; ids
// and frames stay index-aligned, as decode() produces them.
Heard truthOf(const tone::ToneUtterance& utterance) {
    Heard heard;
    for (const tone::SpokenToken& token : utterance.truth) {
        heard.ids.push_back(MultilingualModelSet::vocabulary().tokenOfSlot(token.slot)->tokenId);
        heard.frames.push_back(token.frame);
    }
    return heard;
}

// Prints "id@frame" pairs separated by spaces: ids {5, 9} at frames {3, 7} give "5@3 9@7". gtest
// uses it to show a Heard in failure messages.
void PrintTo(const Heard& heard, std::ostream* out) {
    for (std::size_t index = 0; index < heard.ids.size(); ++index)
        *out << (index ? " " : "") << heard.ids[index] << "@" << heard.frames[index];
}

// Held by shared pointer and captured by the Encode lambdas, so a returned encoder keeps its
// models loaded even after the ToneStream goes.
struct ToneStream::Models {
    sonvex::NemotronStreamingConfig config;
    sonvex::NemotronMelExtractor mel;
    std::shared_ptr<MLModel> encoder, encoderV2, decoder, joint, decoderJoint, argmax, noEncProj, batched;
};

namespace {

// Only the first element is set; every call here uses a one-element shape ({1} or {1, 1}), so that
// fills the whole array.
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// Turns a missing output into an exception that names it, where arrays::outputArray only gives an
// empty result.
std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& provider, std::string_view name) {
    auto array = arrays::outputArray(provider, name);
    if (!array) throw std::runtime_error("the set gave no \"" + std::string(name) + "\"");
    return array;
}

// Rows t ..< t + count of a [1, T, H] array as a new [1, count, H] float32
// array; rows past T are zeros.
std::shared_ptr<MLMultiArray> projectionRows(const MLMultiArray& projected, std::int64_t t, std::int64_t count) {
    std::vector<float> all;
    arrays::readAll(projected, "encoder_proj", all);
    const std::int64_t frames = projected.shape()[1];
    const std::int64_t width = projected.shape()[2];
    auto rows = MLMultiArray::make({1, count, width}, MLMultiArrayDataType::float32);
    float* out = rows->data<float>();
    // Zero-filling first leaves rows past T at zero: with T = 10, t = 8 and count = 4, rows 8 and
    // 9 are copied into result rows 0 and 1, and rows 2 and 3 stay zero.
    std::fill(out, out + count * width, 0.0f);
    for (std::int64_t k = 0; k < count && t + k < frames; ++k)
        std::copy_n(all.begin() + (t + k) * width, width, out + k * width);
    return rows;
}

// Reads one row of logits as floats and returns the index of its largest value. A boosted column
// is raised by boost in this local copy only, so a column at 1.0 boosted by 0.5 beats one at 1.4.
// Ties go to the lowest index, since max_element keeps the first maximum.
std::int64_t best(const MLMultiArray& logits, std::optional<std::int32_t> boosted, float boost, std::int64_t row = 0) {
    std::vector<float> all;
    arrays::readAll(logits, "logits", all);
    const std::int64_t columns = logits.shape().back();
    const auto first = all.begin() + row * columns;
    if (boosted) first[*boosted] += boost;
    return std::max_element(first, first + columns) - first;
}

}  // namespace

// encoder_v2 is loaded only when its bundle exists, and statefulEncoder() is the only place that
// needs it. Every other model is loaded unconditionally.
ToneStream::ToneStream(const fs::path& folder) {
    auto models = std::make_shared<Models>();
    models->config = sonvex::NemotronStreamingConfig::from(folder / "metadata.json");
    models->mel = sonvex::NemotronMelExtractor::make(models->config.melFeatures);
    const auto load = [&](const char* name) { return MLModel::load(folder / (std::string(name) + ".mlmodelc")); };
    models->encoder = load("encoder");
    if (fs::exists(folder / "encoder_v2.mlmodelc")) models->encoderV2 = load("encoder_v2");
    models->decoder = load("decoder");
    models->joint = load("joint");
    models->decoderJoint = load("decoder_joint");
    models->argmax = load("decoder_joint_argmax");
    models->noEncProj = load("decoder_joint_noencproj");
    models->batched = load("joint_noencproj_batched");
    // chunkSamples_ is read through the local pointer before it is moved into models_, after which
    // the local is empty.
    chunkSamples_ = models->config.chunkSamples();
    models_ = std::move(models);
}

Encode ToneStream::singleEncoder() const {
    return
        [models = models_](const MLDictionaryFeatureProvider& inputs) { return models->encoder->prediction(inputs); };
}

// Each call makes a new state, so two stateful encoders from one ToneStream do not share caches.
// The model keeps its channel and time caches in that state, so those two inputs are dropped while
// cache_len and the rest pass through.
Encode ToneStream::statefulEncoder() const {
    if (!models_->encoderV2) throw std::runtime_error("the folder has no \"encoder_v2.mlmodelc\"");
    auto state = models_->encoderV2->makeState();
    return [models = models_, state](const MLDictionaryFeatureProvider& inputs) {
        auto only = inputs.dictionary();
        only.erase("cache_channel");
        only.erase("cache_time");
        return models->encoderV2->prediction(MLDictionaryFeatureProvider(std::move(only)), *state);
    };
}

std::vector<ToneStream::EncodedChunk> ToneStream::encodeChunks(std::span<const float> samples, const Encode& encode,
                                                               std::int32_t promptId) const {
    const Models& m = *models_;
    const auto& config = m.config;
    std::vector<float> padded(samples.begin(), samples.end());
    const auto chunk = static_cast<std::size_t>(chunkSamples_);
    // Rounds up to whole chunks, then adds one more chunk of zeros. With a chunk of 1600 and 2500
    // samples, rounding gives 3200 and the extra chunk gives 4800, three chunks. Empty input still
    // yields one chunk of silence.
    padded.resize((padded.size() + chunk - 1) / chunk * chunk + chunk, 0.0f);

    // The cache arrays passed as inputs start fresh on each call, but a stateful Encode keeps its
    // own state across calls.
    auto states = decoding::freshStates(config);
    std::vector<EncodedChunk> chunks;
    for (std::size_t start = 0; start < padded.size(); start += chunk) {
        const auto mel = m.mel.extract(std::span<const float>(padded).subspan(start, chunk));
        const auto outputs =
            encode(MLDictionaryFeatureProvider({{"mel", decoding::buildEncoderMel(*mel, states.melCache.get(), config)},
                                                {"mel_length", int32Array({1}, config.totalMelFrames)},
                                                {"cache_channel", states.cacheChannel},
                                                {"cache_time", states.cacheTime},
                                                {"cache_len", states.cacheLen},
                                                {"prompt_id", int32Array({1}, promptId)}}));
        // The next chunk's mel cache is the tail of this chunk's mel, taken only after this
        // chunk's input was built from the previous cache.
        states.melCache = decoding::melCacheTail(*mel, config);
        // When an encoder returns no cache_channel_out or cache_time_out, the previous arrays are
        // passed on unchanged.
        if (auto channel = arrays::outputArray(*outputs, "cache_channel_out")) states.cacheChannel = channel;
        if (auto time = arrays::outputArray(*outputs, "cache_time_out")) states.cacheTime = time;
        // cache_len_out and encoded are required; encoder_proj may be absent, which turns off the
        // projection checks in decode().
        states.cacheLen = output(*outputs, "cache_len_out");
        chunks.push_back({output(*outputs, "encoded"), arrays::outputArray(*outputs, "encoder_proj")});
    }
    return chunks;
}

Heard ToneStream::decode(std::span<const float> samples, const Encode& encode, const DecodeOptions& options) const {
    const Models& m = *models_;
    const auto& config = m.config;
    const auto states = decoding::freshStates(config);
    auto tokenLength = int32Array({1}, 1);
    std::int32_t token = states.lastToken;
    auto h = states.hState;
    auto c = states.cState;
    // A prefix token is fed through the decoder once beforehand, so the first step starts from the
    // prefix's state and token rather than the fresh state's last token.
    if (options.prefix) {
        const auto fed = m.decoder->prediction(MLDictionaryFeatureProvider(
            {{"token", int32Array({1, 1}, *options.prefix)}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}}));
        h = output(*fed, "h_out");
        c = output(*fed, "c_out");
        token = *options.prefix;
    }
    // The batched joint takes a fixed number of projection frames, read from axis 1 of its
    // declared [1, frames, width] input.
    const std::int64_t batchFrames =
        m.batched->modelDescription().inputDescriptionsByName.at("encoder_proj").multiArrayConstraint->shape[1];
    Heard heard;
    // Offset of the current chunk's first frame, so reported frames count from the start of the
    // audio rather than the chunk.
    std::int64_t frameBase = 0;
    for (const EncodedChunk& chunk : encodeChunks(samples, encode, options.promptId)) {
        const auto& encoded = chunk.encoded;
        const auto& projected = chunk.projection;
        // Frames of encoded lie on axis 2, unlike encoder_proj, whose frames lie on axis 1.
        const std::int64_t frames = encoded->shape()[2];
        for (std::int64_t t = 0; t < frames; ++t) {
            const auto step = arrays::frameColumn(*encoded, t, "encoded");
            // At most 10 tokens are emitted per frame; a blank ends the frame sooner.
            for (int emitted = 0; emitted < 10; ++emitted) {
                const auto tokenInput = int32Array({1, 1}, token);
                MLDictionaryFeatureProvider::Dictionary stepInputs{
                    {"token", tokenInput}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}};
                const auto predicted = m.decoder->prediction(MLDictionaryFeatureProvider(stepInputs));
                const auto decoderOut = output(*predicted, "decoder_out");
                const auto logits = output(
                    *m.joint->prediction(MLDictionaryFeatureProvider({{"encoder", step}, {"decoder", decoderOut}})),
                    "logits");
                // This boosted choice from decoder plus joint is the reference each other model is
                // checked against.
                const std::int64_t chosen = best(*logits, options.boostedId, options.boost);

                // Every decode model computes the same joint function.
                stepInputs.emplace("encoder", step);
                EXPECT_EQ(best(*output(*m.decoderJoint->prediction(MLDictionaryFeatureProvider(stepInputs)), "logits"),
                               options.boostedId, options.boost),
                          chosen);
                // The argmax model returns an id computed without any boost, so it is compared
                // only when no token is boosted.
                if (!options.boostedId) {
                    EXPECT_EQ(arrays::firstTokenId(
                                  *output(*m.argmax->prediction(MLDictionaryFeatureProvider(stepInputs)), "token_id"),
                                  "token_id"),
                              chosen);
                }
                // The encoder input is swapped for row t of the projection, which the
                // no-projection joint expects instead.
                if (projected) {
                    stepInputs.erase("encoder");
                    stepInputs.emplace("encoder_proj", projectionRows(*projected, t, 1));
                    EXPECT_EQ(best(*output(*m.noEncProj->prediction(MLDictionaryFeatureProvider(stepInputs)), "logits"),
                                   options.boostedId, options.boost),
                              chosen);
                    const auto window = output(
                        *m.batched->prediction(MLDictionaryFeatureProvider(
                            {{"encoder_proj", projectionRows(*projected, t, batchFrames)}, {"decoder", decoderOut}})),
                        "logits");
                    // Row k of the batched output must match the plain joint on frame t + k with
                    // the same decoder output. Rows past the chunk's last frame are zero padding
                    // and are not compared.
                    for (std::int64_t k = 0; k < batchFrames && t + k < frames; ++k) {
                        const auto later = output(*m.joint->prediction(MLDictionaryFeatureProvider(
                                                      {{"encoder", arrays::frameColumn(*encoded, t + k, "encoded")},
                                                       {"decoder", decoderOut}})),
                                                  "logits");
                        EXPECT_EQ(best(*window, options.boostedId, options.boost, k),
                                  best(*later, options.boostedId, options.boost))
                            << "batched row " << k << " at frame " << frameBase + t;
                    }
                }
                // A blank leaves token, h and c unchanged and moves on to the next frame.
                if (chosen == config.blankIdx) break;
                heard.ids.push_back(chosen);
                // The recorded frame is one before the absolute index: a token at frame 0 of the
                // second chunk, after a first chunk of 10 frames, is recorded as 9.
                heard.frames.push_back(frameBase + t - 1);
                token = static_cast<std::int32_t>(chosen);
                // The decoder state advances only when a token is emitted, taking the output state
                // from feeding the previous token in this step.
                h = output(*predicted, "h_out");
                c = output(*predicted, "c_out");
            }
        }
        frameBase += frames;
    }
    return heard;
}

}  // namespace korvane::test::multilingual
