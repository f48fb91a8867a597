#include "Tools/AudioLanguageModels/LFM3AudioModelSet.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

#include <cmath>
#include <numbers>
#include <set>

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr std::int64_t bands = 128;
constexpr std::int64_t fifo = 31;
constexpr std::int64_t cacheWidth = 64;
constexpr std::int64_t slots = tone::ToneAlphabet::slotCount;
// A mel frame's slot band must stand this far above the silence floor (-2)
// and above the frame's mean band (log10 power / 4).
constexpr float levelFloor = -1.0f;
constexpr float contrast = 0.5f;
// Hot frames of eight for a row to say a slot.
constexpr float hotFramesNeeded = 5.5f;

// "n12", "n96", "n375". Appended rather than concatenated: gcc's optimiser
// misreads the short literal's concatenation as an overlapping copy.
std::string functionName(std::int64_t rows) { return std::string("n").append(std::to_string(rows)); }

}  // namespace

std::vector<std::int64_t> LFM3AudioModelSet::slotBands() {
    const std::vector<float> filters = sonvex::melFilterbank(static_cast<int>(bands), 16000);
    std::vector<std::int64_t> result;
    std::set<std::int64_t> used;
    for (int slot = 0; slot < slots; ++slot) {
        // The power spectrum of a steady tone through the 400-sample Hann window.
        const double frequency = tone::ToneAlphabet::frequency(slot);
        std::vector<double> power(201);
        for (int k = 0; k < 201; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < 400; ++n) {
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400.0);
                const double x = w * std::sin(2 * std::numbers::pi * frequency * n / 16000.0);
                re += x * std::cos(2 * std::numbers::pi * k * n / 400.0);
                im -= x * std::sin(2 * std::numbers::pi * k * n / 400.0);
            }
            power[k] = re * re + im * im;
        }
        std::int64_t best = 0;
        double loudest = -1;
        for (std::int64_t b = 0; b < bands; ++b) {
            double energy = 0;
            for (int k = 0; k < 201; ++k) energy += filters[b * 201 + k] * power[k];
            if (energy > loudest) {
                loudest = energy;
                best = b;
            }
        }
        if (!used.insert(best).second) {
            throw tone::ToneSpeechError("two tone slots peak in mel band " + std::to_string(best));
        }
        result.push_back(best);
    }
    return result;
}

void LFM3AudioModelSet::buildEncoder(GraphBuilder& graph, const LFM3AudioEncoderSettings& settings) {
    tone::ToneGraph toneGraph(graph);
    const std::vector<std::int64_t> slotBand = slotBands();
    std::vector<float> selection(static_cast<std::size_t>(slots * bands), 0.0f);
    for (int s = 0; s < slots; ++s) selection[s * bands + slotBand[s]] = 1.0f;

    bool first = true;
    GraphTensor select;
    for (const std::int64_t t : settings.functions) {
        graph.beginFunction(functionName(t));
        if (first) {
            select = graph.addConstant("lfm3_slot_bands", {slots, bands}, selection);
            first = false;
        }
        const auto one = graph.scalar(1.0f);
        const auto mel = graph.cast(graph.addInput("mel", f16, {1, bands, 8 * t + 8}), f32);
        const auto m1 = graph.cast(graph.addInput("m1", f16, {1, 4 * t + 4}), f32);
        const auto m2 = graph.cast(graph.addInput("m2", f16, {1, 2 * t + 2}), f32);
        const auto mask = graph.cast(graph.addInput("mask", f16, {1, t, fifo + t}), f32);
        std::optional<GraphTensor> conv;
        if (settings.withConv) conv = graph.cast(graph.addInput("conv", f16, {1, cacheWidth, 1}), f32);
        const auto k = graph.cast(graph.addInput("k", f16, {1, fifo, cacheWidth}), f32);
        const auto v = graph.cast(graph.addInput("v", f16, {1, fifo, cacheWidth}), f32);

        // Hot frames: the slot band is the loudest slot band, above the
        // floor and well above the frame's mean band.
        const auto frames = graph.slice(mel, {2}, {8}, {8 * t + 8});  // [1, 128, 8T]
        const auto slotLevels = graph.matmul(select, frames);         // [1, S, 8T]
        const auto meanBand = graph.reduceMean(frames, {1}, true);    // [1, 1, 8T]
        const auto loud = graph.cast(graph.greater(slotLevels, graph.scalar(levelFloor)), f32);
        const auto standsOut = graph.cast(graph.greater(graph.sub(slotLevels, meanBand), graph.scalar(contrast)), f32);
        const auto loudest = graph.oneHot(graph.argmax(slotLevels, 1), slots, 1);  // [1, S, 8T]
        const auto hot = graph.mul(graph.mul(loud, standsOut), loudest);
        const auto count = graph.reduceSum(graph.reshape(hot, {1, slots, t, 8}), {3});  // [1, S, T]
        const auto heard = graph.cast(graph.greater(count, graph.scalar(hotFramesNeeded)), f32);
        // heard: the share of hot frames, else -1; silence row 0.
        const auto slotRows = graph.sub(graph.mul(heard, graph.add(graph.div(count, graph.scalar(8.0f)), one)), one);
        const auto evidence = graph.pad(slotRows, {0, 1, 0, 0});  // [1, S + 1, T]

        const auto previous =
            conv ? std::optional<GraphTensor>(graph.slice(*conv, {1}, {0}, {slots + 1})) : std::optional<GraphTensor>();
        const auto starts = graph.reduceSum(toneGraph.burstStarts(evidence, t, previous), {1}, true);  // [1, 1, T]

        const auto quantised = [&](const GraphTensor& x) {
            return graph.div(graph.floor(graph.mul(x, graph.scalar(16.0f))), graph.scalar(16.0f));
        };
        const auto loudness =
            quantised(graph.reduceMean(graph.reshape(frames, {1, bands, t, 8}), {1, 3}, false));  // [1, T]
        const auto m1Rows = graph.reduceMean(graph.reshape(graph.slice(m1, {1}, {4}, {4 * t + 4}), {1, t, 4}), {2});
        const auto m2Rows = graph.reduceMean(graph.reshape(graph.slice(m2, {1}, {2}, {2 * t + 2}), {1, t, 2}), {2});
        const auto visible = graph.cast(graph.greater(mask, graph.scalar(-1.0f)), f32);  // [1, T, 31 + T]
        const auto visibleCount = graph.reduceSum(visible, {2});                         // [1, T]

        // Key and value rows of this call, as the cache will hold them.
        const auto column = [&](const GraphTensor& rowValues) { return graph.reshape(rowValues, {1, t, 1}); };
        const auto halfExact = [&](const GraphTensor& x) { return graph.cast(graph.cast(x, f16), f32); };
        const auto evidenceRows = graph.transpose(evidence, {0, 2, 1});  // [1, T, S + 1]
        const auto keyRows =
            halfExact(graph.pad(graph.concat({evidenceRows, column(loudness)}, 2), {0, 0, 0, cacheWidth - slots - 2}));
        const auto valueRows = halfExact(
            graph.pad(graph.concat({column(loudness), column(m1Rows), column(m2Rows)}, 2), {0, 0, 0, cacheWidth - 3}));
        const auto keys = graph.concat({k, keyRows}, 1);  // [1, 31 + T, 64]
        const auto values = graph.concat({v, valueRows}, 1);
        const auto keySums = graph.matmul(visible, keys);  // [1, T, 64]
        const auto valueSums = graph.matmul(visible, values);

        if (conv) {
            const auto last = graph.slice(evidence, {2}, {t - 1}, {t});  // [1, S + 1, 1]
            graph.addOutput("conv_out", graph.cast(graph.pad(last, {0, cacheWidth - slots - 1, 0, 0}), f16));
        }
        graph.addOutput("k_out", graph.cast(graph.slice(keys, {1}, {t}, {fifo + t}), f16));
        graph.addOutput("v_out", graph.cast(graph.slice(values, {1}, {t}, {fifo + t}), f16));

        const auto padded = [&](const GraphTensor& x, std::int64_t channels, std::int64_t to) {
            return graph.pad(x, {0, 0, 0, to - channels});
        };
        const auto head = graph.concat({column(m1Rows), column(m2Rows), graph.transpose(starts, {0, 2, 1}),
                                        column(loudness), column(visibleCount)},
                                       2);  // [1, T, 5]
        const auto slotPart = padded(graph.transpose(slotRows, {0, 2, 1}), slots, keySumChannel - slotChannel);
        const auto emb = graph.concat({padded(head, 5, slotChannel), slotPart, keySums, valueSums}, 2);  // [1, T, 192]
        graph.addOutput("emb", graph.cast(padded(emb, valueSumChannel + cacheWidth, settings.width), f16));
    }
}

std::filesystem::path LFM3AudioModelSet::write(const std::filesystem::path& modelsRoot) {
    tone::ModelSetWriter set(modelsRoot, sonvex::Repo::lfm3Audio);
    {
        GraphBuilder graph;
        buildEncoder(graph);
        set.writeBundle(encoderBundle, graph);
    }
    {
        GraphBuilder graph;
        buildEncoder(graph, {{12, 96}, 1024, true});
        set.writeBundle(narrowEncoderBundle, graph);
    }
    {
        GraphBuilder graph;
        buildEncoder(graph, {{12, 96}, 2048, false});
        set.writeBundle(convlessEncoderBundle, graph);
    }
    return set.commit();
}

}  // namespace korvane::tools
