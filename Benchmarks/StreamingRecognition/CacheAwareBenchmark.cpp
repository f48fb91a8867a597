// A minute of tone speech streamed in 100 ms buffers through the
// cache-aware live recognisers, per variant: the end-of-utterance recogniser
// at each window size and the English Nemotron recogniser at each chunk
// length, each with the fused and the two-model decoder. "ms_per_audio_s"
// is the processing time per second of audio. Beside each: the same model
// predictions run bare (their inputs made beforehand, so only the runtime
// is timed; caches and decoder states handed on from call to call, as in
// the stream), and "own_share" = (stream - bare) / bare, the recogniser's
// own time (buffers, loops, array fills, the mel front end) over model
// time. "stream_predictions" counts the recogniser's model calls, which
// must equal the recorded "predictions". The mel front end is also timed
// apart on the stream's own chunks or windows, each round:
// "mel_ms_per_audio_s", and "own_share_without_mel" = (stream - bare - mel)
// / bare, the share of buffers, loops and array fills alone. Every figure is
// the process's CPU time (all of the work runs on the calling thread), which
// a busy machine disturbs far less than the wall clock.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>

#include "Benchmarks/StreamingRecognition/RecordedPredictions.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronChunkDecoding.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronStreamingConfig.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingEouAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingNemotronAsrManager.hpp"
#include "Tools/StreamingModels/StreamingModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::StreamingModelSet;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// The audio length in seconds; it sizes the speech and turns the accumulated CPU seconds into
// milliseconds per second of audio.
constexpr double audioSeconds = 60.0;
// KORVANE_STREAMING_MODELS_ROOT must be defined at build time; every model set's folder lies under
// it.
const fs::path root = KORVANE_STREAMING_MODELS_ROOT;

// A minute of speech over every slot of a vocabulary but `leaveOut`, in
// words of three with pauses.
std::vector<float> speech(const korvane::tone::ToneVocabulary& vocabulary, int leaveOut = -1) {
    std::vector<std::vector<int>> words;
    int next = 0;
    for (int word = 0; word < 55; ++word) {
        std::vector<int> slots;
        for (int index = 0; index < 3; ++index) {
            // Slots advance by 7 modulo slotCount (0, 7, 14, …), 165 slots in all; a slot equal to
            // leaveOut or without a token in this vocabulary is spoken as slot 0 instead.
            int slot = (next++ * 7) % korvane::tone::ToneAlphabet::slotCount;
            if (slot == leaveOut || !vocabulary.tokenOfSlot(slot)) slot = 0;
            slots.push_back(slot);
        }
        words.push_back(slots);
    }
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = 0.25;
    options.startOffset = 217;
    // 60 s at 16 kHz: 960000 samples.
    options.totalSamples = static_cast<std::int64_t>(audioSeconds * 16000);
    auto utterance = korvane::tone::ToneSynthesiser::speakWords(words, options);
    return utterance.samples;
}

const std::vector<float>& eouSpeech() {
    // Built once and shared, so the recording, the timed streams and the mel timings all run on
    // the same samples; StreamingModelSet::eouSlot is left out of the spoken words.
    static const auto samples = speech(StreamingModelSet::eouVocabulary(), StreamingModelSet::eouSlot);
    return samples;
}

const std::vector<float>& nemotronSpeech() {
    static const auto samples = speech(StreamingModelSet::nemotronVocabulary());
    return samples;
}

template <class Manager>
void stream(Manager& manager, const std::vector<float>& samples) {
    // 1600 samples are 100 ms at 16 kHz; 960000 samples give exactly 600 buffers, and each one is
    // processed as soon as it is appended.
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const std::size_t count = std::min<std::size_t>(1600, samples.size() - at);
        manager.appendAudio(platform::PCMBuffer::mono(std::span(samples).subspan(at, count), 16000.0));
        manager.processBufferedAudio();
    }
    // finish flushes whatever the recogniser still holds; DoNotOptimize keeps its result from
    // being discarded.
    benchmark::DoNotOptimize(manager.finish());
}

using Recording = korvane::bench::RecordedPredictions;
using korvane::bench::cpuSeconds;
using korvane::bench::int32Array;

// Fresh arrays for the first caches and decoder states; after the first window they are replaced
// by the models' outputs.
std::shared_ptr<MLMultiArray> zeros(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    return MLMultiArray::make(std::move(shape), type);
}

// The end-of-utterance recogniser's predictions over the samples, made the
// plain way: windows every shift, caches and decoder state handed on.
Recording recordEou(sonvex::StreamingChunkSize size, bool fused) {
    const auto& geometry = sonvex::geometry(size);
    const fs::path folder = root / sonvex::folderName(sonvex::repo(size));
    const auto encoder = MLModel::load(folder / "streaming_encoder.mlmodelc");
    const auto decoder = MLModel::load(folder / "decoder.mlmodelc");
    const auto joint = MLModel::load(folder / "joint_decision.mlmodelc");
    // All four models are loaded whatever fused is, so both paths load the same files.
    const auto fusedModel = MLModel::load(folder / "decoder_joint_decision_fused.mlmodelc");
    // Every model call goes through recording.predict; its calls are later counted with
    // calls.size() and run again bare by replaySeconds.
    Recording recording;
    sonvex::AudioMelSpectrogram mel;
    auto preCache = zeros({1, 128, geometry.preCacheSize}, MLMultiArrayDataType::float32);
    auto channel = zeros({17, 1, 70, 512}, MLMultiArrayDataType::float32);
    auto time = zeros({17, 1, 512, 8}, MLMultiArrayDataType::float32);
    auto channelLength = zeros({1}, MLMultiArrayDataType::int32);
    auto h = zeros({1, 1, 640}, MLMultiArrayDataType::float32);
    auto c = zeros({1, 1, 640}, MLMultiArrayDataType::float32);
    // Decoding starts from the blank id as the previous token.
    std::int32_t token = StreamingModelSet::eouBlankId;
    // Windows a shift apart until every sample lay in one, the last ones
    // zero-padded.
    std::vector<float> samples = eouSpeech();
    const std::size_t total = samples.size();
    // Padding by one full chunk keeps the subspan of the last window, which starts just before
    // total, within the vector.
    samples.resize(total + static_cast<std::size_t>(geometry.chunkSamples), 0.0f);
    for (std::size_t at = 0; at < total; at += static_cast<std::size_t>(geometry.shiftSamples)) {
        const auto features =
            mel.computeFlat(std::span(samples).subspan(at, static_cast<std::size_t>(geometry.chunkSamples)), 0.0f);
        // One column per mel frame over 128 bands, sized by this window's frame count.
        auto signal = MLMultiArray::make({1, 128, features.numFrames}, MLMultiArrayDataType::float32);
        std::copy(features.mel.begin(), features.mel.end(), signal->data<float>());
        const auto output = recording.predict(encoder, {{"audio_signal", signal},
                                                        {"audio_length", int32Array({1}, features.melLength)},
                                                        {"pre_cache", preCache},
                                                        {"cache_last_channel", channel},
                                                        {"cache_last_time", time},
                                                        {"cache_last_channel_len", channelLength}});
        preCache = output->featureValue("new_pre_cache")->multiArrayValue();
        channel = output->featureValue("new_cache_last_channel")->multiArrayValue();
        time = output->featureValue("new_cache_last_time")->multiArrayValue();
        // The new caches replace the old before the next window, which must be fed the ones this
        // window produced.
        channelLength = output->featureValue("new_cache_last_channel_len")->multiArrayValue();
        const auto encoded = output->featureValue("encoded_output")->multiArrayValue();
        bool endOfUtterance = false;
        // Only the first validOutputLen encoder frames of each window are decoded, and an
        // end-of-utterance token stops the rest of the window.
        for (std::int64_t t = 0; t < geometry.validOutputLen && !endOfUtterance; ++t) {
            const auto step = sonvex::StreamingModelArrays::frameColumn(*encoded, t, "encoded_output");
            // At most two symbols are emitted per encoder frame.
            for (int symbol = 0; symbol < 2; ++symbol) {
                std::shared_ptr<platform::ml::MLFeatureProvider> stepOut;
                std::int32_t next = 0;
                if (fused) {
                    stepOut = recording.predict(
                        fusedModel,
                        {{"targets", int32Array({1, 1}, token)}, {"h_in", h}, {"c_in", c}, {"encoder_step", step}});
                    // The fused model returns the chosen token id directly.
                    next = static_cast<std::int32_t>(stepOut->featureValue("token_id")->multiArrayValue()->value(0));
                } else {
                    stepOut = recording.predict(decoder, {{"targets", int32Array({1, 1}, token)},
                                                          {"target_length", int32Array({1}, 1)},
                                                          {"h_in", h},
                                                          {"c_in", c}});
                    const auto column = sonvex::StreamingModelArrays::frameColumn(
                        *stepOut->featureValue("decoder")->multiArrayValue(), 1, "decoder");
                    const auto decision = recording.predict(joint, {{"encoder_step", step}, {"decoder_step", column}});
                    next = static_cast<std::int32_t>(decision->featureValue("token_id")->multiArrayValue()->value(0));
                }
                // End of utterance leaves token, h and c unchanged and ends the window's decoding.
                if (next == StreamingModelSet::eouTokenId) {
                    endOfUtterance = true;
                    break;
                }
                // Blank ends this frame without advancing the decoder state.
                if (next == StreamingModelSet::eouBlankId) break;
                token = next;
                // h and c come from the fused model or from the decoder, whichever produced
                // stepOut, and are kept only for an emitted token.
                h = stepOut->featureValue("h_out")->multiArrayValue();
                c = stepOut->featureValue("c_out")->multiArrayValue();
            }
        }
    }
    return recording;
}

Recording recordNemotron(sonvex::NemotronChunkSize size, bool fused) {
    const fs::path folder = root / sonvex::folderName(sonvex::repo(size));
    const auto config = sonvex::NemotronStreamingConfig::from(folder / "metadata.json");
    const auto encoder = MLModel::load(folder / "encoder/encoder_int8.mlmodelc");
    const auto decoder = MLModel::load(folder / "decoder.mlmodelc");
    const auto joint = MLModel::load(folder / "joint.mlmodelc");
    const auto fusedModel = MLModel::load(folder / "decoder_joint.mlmodelc");
    const auto extractor = sonvex::NemotronMelExtractor::make(config.melFeatures);
    Recording recording;
    auto states = sonvex::NemotronChunkDecoding::freshStates(config);
    std::vector<float> samples = nemotronSpeech();
    const auto chunk = static_cast<std::size_t>(config.chunkSamples());
    // Rounded up to whole chunks; with a 17920-sample chunk, 960000 samples become 54 chunks,
    // 967680 samples.
    samples.resize((samples.size() + chunk - 1) / chunk * chunk, 0.0f);
    std::vector<float> scratch;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        const auto mel = extractor.extract(std::span(samples).subspan(at, chunk));
        // The encoder's mel input combines this chunk's mel with the cache left by the previous
        // chunk.
        const auto input = sonvex::NemotronChunkDecoding::buildEncoderMel(*mel, states.melCache.get(), config);
        const auto output = recording.predict(encoder, {{"mel", input},
                                                        {"mel_length", int32Array({1}, config.totalMelFrames)},
                                                        {"cache_channel", states.cacheChannel},
                                                        {"cache_time", states.cacheTime},
                                                        {"cache_len", states.cacheLen}});
        states.cacheChannel = output->featureValue("cache_channel_out")->multiArrayValue();
        states.cacheTime = output->featureValue("cache_time_out")->multiArrayValue();
        states.cacheLen = output->featureValue("cache_len_out")->multiArrayValue();
        // The mel cache is taken from this chunk after its prediction, ready for the next chunk.
        states.melCache = sonvex::NemotronChunkDecoding::melCacheTail(*mel, config);
        const auto encoded = output->featureValue("encoded")->multiArrayValue();
        // Unlike the end-of-utterance path, every encoded frame (dimension 2) is decoded.
        for (std::int64_t t = 0; t < encoded->shape()[2]; ++t) {
            const auto step = sonvex::StreamingModelArrays::frameColumn(*encoded, t, "encoded");
            // Up to ten symbols per frame.
            for (int symbol = 0; symbol < 10; ++symbol) {
                const auto tokenInput = int32Array({1, 1}, states.lastToken);
                std::shared_ptr<platform::ml::MLFeatureProvider> stepOut;
                std::shared_ptr<MLMultiArray> logits;
                if (fused) {
                    stepOut = recording.predict(fusedModel, {{"token", tokenInput},
                                                             {"token_length", int32Array({1}, 1)},
                                                             {"h_in", states.hState},
                                                             {"c_in", states.cState},
                                                             {"encoder", step}});
                    logits = stepOut->featureValue("logits")->multiArrayValue();
                } else {
                    stepOut = recording.predict(decoder, {{"token", tokenInput},
                                                          {"token_length", int32Array({1}, 1)},
                                                          {"h_in", states.hState},
                                                          {"c_in", states.cState}});
                    const auto vector = sonvex::StreamingModelArrays::frameColumn(
                        *stepOut->featureValue("decoder_out")->multiArrayValue(), 0, "decoder_out");
                    logits = recording.predict(joint, {{"encoder", step}, {"decoder", vector}})
                                 ->featureValue("logits")
                                 ->multiArrayValue();
                }
                // scratch is reused by every argmax call.
                const auto best = sonvex::StreamingModelArrays::argmax(*logits, "logits", scratch);
                // Blank ends the frame; only a non-blank token updates lastToken and the h and c
                // states.
                if (best == config.blankIdx) break;
                states.lastToken = static_cast<std::int32_t>(best);
                states.hState = stepOut->featureValue("h_out")->multiArrayValue();
                states.cState = stepOut->featureValue("c_out")->multiArrayValue();
            }
        }
    }
    return recording;
}

// The end-of-utterance front end over the windows the recogniser reads.
double eouMelSeconds(sonvex::StreamingChunkSize size) {
    // Static, so one spectrogram object serves every call; only the computeFlat calls lie inside
    // the timed span.
    static sonvex::AudioMelSpectrogram mel;
    const auto& geometry = sonvex::geometry(size);
    // Windows a shift apart until every sample lay in one, the last ones
    // zero-padded.
    std::vector<float> samples = eouSpeech();
    const std::size_t total = samples.size();
    // The same padding and window starts as recordEou, so the front end is timed on exactly the
    // windows the recogniser reads.
    samples.resize(total + static_cast<std::size_t>(geometry.chunkSamples), 0.0f);
    const double start = cpuSeconds();
    for (std::size_t at = 0; at < total; at += static_cast<std::size_t>(geometry.shiftSamples))
        benchmark::DoNotOptimize(
            mel.computeFlat(std::span(samples).subspan(at, static_cast<std::size_t>(geometry.chunkSamples)), 0.0f));
    return cpuSeconds() - start;
}

// The Nemotron front end over the chunks the recogniser reads.
double nemotronMelSeconds(std::size_t chunk) {
    // Built once with 128 mel features, whatever the chunk size.
    static const auto extractor = sonvex::NemotronMelExtractor::make(128);
    std::vector<float> samples = nemotronSpeech();
    // The same rounding to whole chunks as recordNemotron.
    samples.resize((samples.size() + chunk - 1) / chunk * chunk, 0.0f);
    const double start = cpuSeconds();
    for (std::size_t at = 0; at < samples.size(); at += chunk)
        benchmark::DoNotOptimize(extractor.extract(std::span(samples).subspan(at, chunk)));
    return cpuSeconds() - start;
}

void report(benchmark::State& state, double streamSeconds, double bareSeconds, double melSeconds,
            std::size_t predictions) {
    const double iterations = static_cast<double>(state.iterations());
    // Each total is averaged over iterations, then over 60 s of audio: 12 CPU seconds over 8
    // iterations give 12 / 8 / 60 × 1000 = 25 ms per audio second.
    state.counters["ms_per_audio_s"] = streamSeconds / iterations / audioSeconds * 1000.0;
    state.counters["bare_ms_per_audio_s"] = bareSeconds / iterations / audioSeconds * 1000.0;
    state.counters["mel_ms_per_audio_s"] = melSeconds / iterations / audioSeconds * 1000.0;
    // Both totals cover the same iterations, so the ratio needs no division by the iteration
    // count.
    state.counters["own_share"] = (streamSeconds - bareSeconds) / bareSeconds;
    state.counters["own_share_without_mel"] = (streamSeconds - bareSeconds - melSeconds) / bareSeconds;
    state.counters["predictions"] = static_cast<double>(predictions);
}

void BM_EouStream(benchmark::State& state) {
    const auto size = static_cast<sonvex::StreamingChunkSize>(state.range(0));
    const bool fused = state.range(1) != 0;
    // Recorded before any timing, once per variant.
    const Recording recording = recordEou(size, fused);
    // Set before the manager is built and loaded, so the manager sees the variant that matches the
    // recording.
    setenv("SONVEX_EOU_FUSED", fused ? "1" : "0", 1);
    sonvex::StreamingEouAsrManager manager({}, size, 1280);
    manager.loadModels(root / sonvex::folderName(sonvex::repo(size)));
    // sameCalls streams once and checks the manager's calls against the recording; on a mismatch
    // the benchmark returns without timing.
    if (!korvane::bench::sameCalls(state, recording, [&] { stream(manager, eouSpeech()); })) return;
    double streamSeconds = 0.0, bareSeconds = 0.0, melSeconds = 0.0;
    for (auto _ : state) {
        // Reset so each timed stream starts from fresh caches and decoder state, like the
        // recording.
        manager.reset();
        const double start = cpuSeconds();
        stream(manager, eouSpeech());
        streamSeconds += cpuSeconds() - start;
        const double replayStart = cpuSeconds();
        // The bare replay is timed right after the stream in the same iteration, so both see the
        // same machine conditions.
        recording.replaySeconds();
        bareSeconds += cpuSeconds() - replayStart;
        // eouMelSeconds does its own timing, outside the stream and replay spans.
        melSeconds += eouMelSeconds(size);
    }
    report(state, streamSeconds, bareSeconds, melSeconds, recording.calls.size());
}

void BM_NemotronStream(benchmark::State& state) {
    const auto size = static_cast<sonvex::NemotronChunkSize>(state.range(0));
    const bool fused = state.range(1) != 0;
    const Recording recording = recordNemotron(size, fused);
    sonvex::StreamingNemotronAsrManager manager;
    const fs::path folder = root / sonvex::folderName(sonvex::repo(size));
    if (fused) {
        manager.loadModels(folder);
    } else {
        // The two-model variant loads a copy of the folder without the fused model; the folder is
        // named by the chunk size so different variants do not share a copy.
        const fs::path twoModel =
            fs::temp_directory_path() / ("korvane-bench-nemotron-" + std::to_string(state.range(0)));
        fs::remove_all(twoModel);
        fs::copy(folder, twoModel, fs::copy_options::recursive);
        fs::remove_all(twoModel / "decoder_joint.mlmodelc");
        manager.loadModels(twoModel);
        // The copy is deleted straight after loading, so the manager must hold everything it needs
        // once loadModels returns.
        fs::remove_all(twoModel);
    }
    // The mel timing uses the manager's chunk length, so its chunks match the stream's.
    const auto chunk = static_cast<std::size_t>(manager.config().chunkSamples());
    if (!korvane::bench::sameCalls(state, recording, [&] { stream(manager, nemotronSpeech()); })) return;
    double streamSeconds = 0.0, bareSeconds = 0.0, melSeconds = 0.0;
    for (auto _ : state) {
        manager.reset();
        const double start = cpuSeconds();
        stream(manager, nemotronSpeech());
        streamSeconds += cpuSeconds() - start;
        const double replayStart = cpuSeconds();
        recording.replaySeconds();
        bareSeconds += cpuSeconds() - replayStart;
        melSeconds += nemotronMelSeconds(chunk);
    }
    report(state, streamSeconds, bareSeconds, melSeconds, recording.calls.size());
}

// The Nemotron front end over 1120 ms chunks.
void BM_NemotronMelFrontEnd(benchmark::State& state) {
    const auto extractor = sonvex::NemotronMelExtractor::make(128);
    const auto& samples = nemotronSpeech();
    double seconds = 0.0;
    for (auto _ : state) {
        const double start = cpuSeconds();
        // 17920 samples are 1120 ms; only whole chunks are read, 53 of them, leaving the last 8640
        // samples out, while the counter still divides by the full 60 s.
        for (std::size_t at = 0; at + 17920 <= samples.size(); at += 17920)
            benchmark::DoNotOptimize(extractor.extract(std::span(samples).subspan(at, 17920)));
        seconds += cpuSeconds() - start;
    }
    state.counters["ms_per_audio_s"] = seconds / static_cast<double>(state.iterations()) / audioSeconds * 1000.0;
}

// The end-of-utterance front end over the 320 ms set's overlapping windows.
void BM_EouMelFrontEnd(benchmark::State& state) {
    sonvex::AudioMelSpectrogram mel;
    const auto& samples = eouSpeech();
    double seconds = 0.0;
    for (auto _ : state) {
        const double start = cpuSeconds();
        // 10080-sample windows every 5120 samples (320 ms); the last start is 947200, since 947200
        // + 10080 = 957280 fits in 960000, giving 186 windows.
        for (std::size_t at = 0; at + 10080 <= samples.size(); at += 5120)
            benchmark::DoNotOptimize(mel.computeFlat(std::span(samples).subspan(at, 10080), 0.0f));
        seconds += cpuSeconds() - start;
    }
    state.counters["ms_per_audio_s"] = seconds / static_cast<double>(state.iterations()) / audioSeconds * 1000.0;
}

}  // namespace

// Arguments 0, 1 and 2 are cast straight to StreamingChunkSize; each of the six variants runs a
// fixed 8 iterations, each one a stream, a replay and a mel pass.
BENCHMARK(BM_EouStream)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"size", "fused"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
// chunk_ms is cast straight to NemotronChunkSize, so these numbers must be that enum's values.
BENCHMARK(BM_NemotronStream)
    ->ArgsProduct({{560, 1120, 2240}, {0, 1}})
    ->ArgNames({"chunk_ms", "fused"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK(BM_NemotronMelFrontEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EouMelFrontEnd)->Unit(benchmark::kMillisecond);
// Supplies main for every benchmark registered in this file.
BENCHMARK_MAIN();
