// The kit's evidence read from the raw log-mel of the SDK's own front end
// (AudioMelSpectrogram at its defaults: 128 Slaney bands, pre-emphasis,
// additive floor), for the sets whose models take that mel as input.
#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>
#include <numbers>

#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace korvane::tone {

using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr int slots = ToneAlphabet::slotCount;
constexpr std::int64_t bands = ToneGraph::slaneyBands;
// Below any evidence: the padding that stands for "no neighbour" at the ends.
constexpr double noNeighbour = -1000.0;
// Pooled power below this is taken as this (only padding frames reach it).
constexpr float powerFloor = 1e-10f;

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
double hertzToMel(double hz) {
    return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0);
}

// The raw log-mel of the front end, band-major [bands x F].
sonvex::AudioMelSpectrogram::FlatResult logMelOf(const std::vector<float>& samples) {
    sonvex::AudioMelSpectrogram frontEnd;
    if (frontEnd.nMels() != bands) throw ToneSpeechError("the front end's default band count changed");
    return frontEnd.computeFlat(samples);
}

// A steady tone of `slot` at `amplitude` for `count` samples.
std::vector<float> steadyTone(int slot, double amplitude, std::int64_t count) {
    std::vector<float> tone(static_cast<std::size_t>(count));
    const double step = 2.0 * std::numbers::pi * ToneAlphabet::frequency(slot) / sampleRate;
    for (std::size_t n = 0; n < tone.size(); ++n)
        tone[n] = static_cast<float>(amplitude * std::sin(step * static_cast<double>(n)));
    return tone;
}

}  // namespace

const std::vector<int>& ToneGraph::slaneyBandOfSlot() {
    static const std::vector<int> table = [] {
        const sonvex::AudioMelSpectrogram frontEnd;
        const double low = hertzToMel(frontEnd.fMin());
        const double high = hertzToMel(frontEnd.fMax());
        std::vector<int> result;
        for (int slot = 0; slot < slots; ++slot) {
            const double mel = hertzToMel(ToneAlphabet::frequency(slot));
            // Band b peaks at the mel point b + 1 of bands + 2 equally spaced ones.
            const double position = (mel - low) / (high - low) * static_cast<double>(bands + 1) - 1.0;
            result.push_back(static_cast<int>(std::clamp<double>(std::round(position), 0.0, bands - 1.0)));
        }
        return result;
    }();
    return table;
}

std::vector<double> ToneGraph::referenceSlaneyPower(const std::vector<float>& samples, int slot, std::int64_t pooling) {
    if (pooling < 1) throw ToneSpeechError("pooling of " + std::to_string(pooling) + " mel frames is below 1");
    ToneAlphabet::check(slot);
    const int band = slaneyBandOfSlot()[static_cast<std::size_t>(slot)];
    const auto mel = logMelOf(samples);
    const auto frames = static_cast<std::int64_t>(mel.numFrames);
    const auto power = [&](std::int64_t frame) {
        if (frame >= frames) return 0.0;
        return std::exp(static_cast<double>(mel.mel[static_cast<std::size_t>(band * frames + frame)]));
    };
    const std::int64_t pooled = (frames + pooling - 1) / pooling;
    std::vector<double> result(static_cast<std::size_t>(pooled));
    for (std::int64_t j = 0; j < pooled; ++j) {
        double sum = 0.5 * (power(pooling * j) + power(pooling * (j + 1)));
        for (std::int64_t f = pooling * j + 1; f < pooling * (j + 1); ++f) sum += power(f);
        result[static_cast<std::size_t>(j)] =
            std::log(std::max(sum / static_cast<double>(pooling), static_cast<double>(powerFloor)));
    }
    return result;
}

const std::vector<float>& ToneGraph::slaneySlotFloors() {
    static const std::vector<float> floors = [] {
        std::vector<float> values;
        constexpr std::int64_t pooling = 8;
        for (int slot = 0; slot < slots; ++slot) {
            // Four frames of steady tone; the second is heard whole.
            const auto power = referenceSlaneyPower(steadyTone(slot, floorAmplitude, 4 * frameSamples), slot, pooling);
            values.push_back(static_cast<float>(power[1]));
        }
        return values;
    }();
    return floors;
}

const std::vector<float>& ToneGraph::slaneyHalfCoverageDrops(std::int64_t pooling) {
    if (pooling < 1) throw ToneSpeechError("pooling of " + std::to_string(pooling) + " mel frames is below 1");
    static std::mutex lock;
    static std::map<std::int64_t, std::vector<float>> drops;
    const std::scoped_lock guard(lock);
    auto& values = drops[pooling];
    if (!values.empty()) return values;
    // A burst half a pooled frame off the grid, two frames in: its first and
    // last frames hold half a frame of it each, the frames between all of it.
    const std::int64_t frame = melHop * pooling;
    const std::int64_t first = 2;
    const std::int64_t last = first + ToneSynthesiser::burstSamples / frame;
    for (int slot = 0; slot < slots; ++slot) {
        ToneSpeechOptions options;
        options.leadingSilence = 0.0;
        options.trailingSilence = 0.0;
        options.startOffset = first * frame + frame / 2;
        options.totalSamples = (last + 3) * frame;
        const auto power = referenceSlaneyPower(ToneSynthesiser::speakSlots({slot}, options).samples, slot, pooling);
        const auto at = [&](std::int64_t j) { return power[static_cast<std::size_t>(j)]; };
        values.push_back(static_cast<float>(0.5 * ((at(first + 1) - at(first)) + (at(last - 1) - at(last)))));
    }
    return values;
}

const std::vector<float>& ToneGraph::slaneyWhiteLevels() {
    static const std::vector<float> levels = [] {
        // The log power each band gives white noise after the pre-emphasis:
        // what broadband sound looks like, so that the contrast rule asks a
        // tone to stand out against sound of its own frequency.
        const sonvex::AudioMelSpectrogram frontEnd;
        const auto& filters = frontEnd.getFilterbank();
        std::vector<float> values;
        for (const auto& row : filters) {
            double sum = 0.0;
            for (std::size_t bin = 0; bin < row.size(); ++bin) {
                const double omega = std::numbers::pi * static_cast<double>(bin) / static_cast<double>(row.size() - 1);
                const double gain = std::norm(1.0 - static_cast<double>(frontEnd.preemph()) * std::polar(1.0, -omega));
                sum += static_cast<double>(row[bin]) * gain;
            }
            values.push_back(static_cast<float>(std::log(std::max(sum, 1e-30))));
        }
        return values;
    }();
    return levels;
}

GraphTensor ToneGraph::evidenceOfSlaneyMel(const GraphTensor& logMel, std::int64_t melFrames, std::int64_t pooling) {
    if (melFrames < 1) throw ToneSpeechError("the log-mel needs at least one frame, not " + std::to_string(melFrames));
    if (pooling < 1) throw ToneSpeechError("pooling of " + std::to_string(pooling) + " mel frames is below 1");
    const std::int64_t frames = (melFrames + pooling - 1) / pooling;
    const auto& drops = slaneyHalfCoverageDrops(pooling);

    // Pooled power: frame j hears mel frames pj ... pj + p, the two ends at
    // half weight (mel frame f is centred on sample 160 f), so it covers
    // samples 160 pj ... 160 p(j + 1) as the synthesiser's frames do. Frames
    // past the input have no power.
    const auto power = graph_.pad(graph_.exp(graph_.cast(logMel, f32)), {0, (frames + 1) * pooling - melFrames});
    const auto grouped = graph_.reshape(power, {1, bands, frames + 1, pooling});
    const auto sums = graph_.slice(graph_.reduceSum(grouped, {3}), {2}, {0}, {frames});  // [1, B, T]
    const auto starts = graph_.reshape(graph_.slice(grouped, {3}, {0}, {1}), {1, bands, frames + 1});
    const auto ends =
        graph_.sub(graph_.slice(starts, {2}, {1}, {frames + 1}), graph_.slice(starts, {2}, {0}, {frames}));
    const auto pooled = graph_.log(graph_.maximum(
        graph_.div(graph_.add(sums, graph_.mul(ends, graph_.scalar(0.5f))), graph_.scalar(static_cast<float>(pooling))),
        graph_.scalar(powerFloor)));  // [1, B, T]

    std::vector<std::int32_t> slotBands(slaneyBandOfSlot().begin(), slaneyBandOfSlot().end());
    const auto slotPower = graph_.gather(pooled, graph_.intLiteral({slots}, slotBands), 1);  // [1, S, T]
    const auto levels = constant("tone_slaney_white_levels", {bands, 1}, slaneyWhiteLevels());
    const auto meanBand = graph_.reduceMean(graph_.sub(pooled, levels), {1}, true);  // [1, 1, T]
    std::vector<float> slotLevels;
    for (const int band : slotBands) slotLevels.push_back(slaneyWhiteLevels()[static_cast<std::size_t>(band)]);
    const auto aboveFloor = graph_.sub(slotPower, constant("tone_slaney_floors", {slots, 1}, slaneySlotFloors()));
    const auto aboveBands = graph_.sub(
        graph_.sub(graph_.sub(slotPower, constant("tone_slaney_slot_levels", {slots, 1}, slotLevels)), meanBand),
        graph_.scalar(static_cast<float>(contrast)));
    const auto passes = graph_.mul(graph_.cast(graph_.greater(aboveFloor, graph_.scalar(0.0f)), f32),
                                   graph_.cast(graph_.greater(aboveBands, graph_.scalar(0.0f)), f32));
    // The frame's slot: the passing one furthest above its floor. Its tone
    // spills into the bands of its neighbours, less in every frame, so a
    // neighbour never takes a frame of it.
    const auto ranked = graph_.select(graph_.greater(passes, graph_.scalar(0.5f)), aboveFloor,
                                      graph_.scalar(static_cast<float>(noNeighbour)));
    const auto winner = graph_.mul(graph_.oneHot(graph_.argmax(ranked, 1), slots, 1), passes);  // [1, S, T]
    // The winner must not lie further below either neighbouring frame than a
    // frame its burst covers by half.
    const auto sides = graph_.pad(slotPower, {1, 1}, "constant", noNeighbour);
    const auto louderSide =
        graph_.maximum(graph_.slice(sides, {2}, {0}, {frames}), graph_.slice(sides, {2}, {2}, {frames + 2}));
    const auto aboveSides = graph_.add(graph_.sub(slotPower, louderSide),
                                       constant("tone_slaney_drops_" + std::to_string(pooling), {slots, 1}, drops));
    const auto keep = graph_.mul(winner, graph_.cast(graph_.greater(aboveSides, graph_.scalar(0.0f)), f32));
    const auto worst =
        graph_.minimum(graph_.minimum(graph_.minimum(aboveFloor, aboveBands), aboveSides), graph_.scalar(-1.0f));
    const auto slotRows = graph_.select(graph_.greater(keep, graph_.scalar(0.5f)), aboveBands, worst);
    const auto silenceRow = graph_.mul(meanBand, graph_.scalar(0.0f));
    return graph_.concat({slotRows, silenceRow}, 1);
}

GraphTensor ToneGraph::evidenceOfNormalisedSlaneyMel(const GraphTensor& normalised, const GraphTensor& length,
                                                     std::int64_t melFrames, std::int64_t pooling, float epsilon) {
    if (melFrames < 1) throw ToneSpeechError("the log-mel needs at least one frame, not " + std::to_string(melFrames));
    std::vector<float> index(static_cast<std::size_t>(melFrames));
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<float>(i);
    const auto count = graph_.cast(length, f32);
    const auto frameIndex = constant("tone_mel_frame_index_" + std::to_string(melFrames), {1, 1, melFrames}, index);
    const auto valid = graph_.cast(graph_.less(frameIndex, count), f32);  // [1, 1, M]

    const auto one = graph_.scalar(1.0f);
    const auto mean =
        graph_.div(graph_.reduceSum(graph_.mul(normalised, valid), {2}, true), graph_.maximum(count, one));
    const auto deviations = graph_.mul(graph_.sub(normalised, mean), valid);
    // The deviation s lies within a hair of 1 when epsilon is far below the
    // band's spread (1e-5 against several nats): 1 - s^2 is taken from the
    // sum of d^2 - 1, which keeps those digits, rather than from s itself.
    const auto excess = graph_.reduceSum(graph_.mul(graph_.sub(graph_.square(deviations), one), valid), {2}, true);
    const auto unexplained =
        graph_.div(graph_.sub(graph_.neg(excess), one), graph_.maximum(graph_.sub(count, one), one));
    // One valid frame or none: the front end left the values as they were.
    const auto several = graph_.greater(count, one);
    const auto oneMinusSquare =
        graph_.select(several, graph_.minimum(graph_.maximum(unexplained, graph_.scalar(1e-10f)), one), one);
    const auto spread = graph_.sqrt(graph_.sub(one, oneMinusSquare));
    // epsilon / (1 - s) = epsilon (1 + s) / (1 - s^2).
    const auto scale = graph_.div(graph_.mul(graph_.scalar(epsilon), graph_.add(one, spread)), oneMinusSquare);
    const auto quietest =
        graph_.reduceMin(graph_.add(normalised, graph_.mul(graph_.sub(one, valid), graph_.scalar(1e9f))), {2}, true);
    const auto raw = graph_.add(graph_.scalar(std::log(slaneyLogGuard)),
                                graph_.mul(graph_.mul(graph_.sub(normalised, quietest), scale), valid));
    return evidenceOfSlaneyMel(raw, melFrames, pooling);
}

}  // namespace korvane::tone
