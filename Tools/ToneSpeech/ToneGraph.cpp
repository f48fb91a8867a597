#include "Tools/ToneSpeech/ToneGraph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "Tools/ModelWeights/ModelWeights.hpp"
#include "Tools/ToneSpeech/CountingPredictionNetwork.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace korvane::tone {

using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr double pi = std::numbers::pi;
constexpr int slots = ToneAlphabet::slotCount;
// Zeros in front of the audio so that mel frame m is centred on sample
// 160 m + 80, and the eight mel frames of encoder frame k reach equally far
// (120 samples) into frames k - 1 and k + 1.
constexpr std::int64_t leadPadding = (melWindow - melHop) / 2;
constexpr float logFloor = 1e-10f;
// Below any evidence: the padding that stands for "no neighbour" at a
// window's ends.
constexpr double noNeighbour = -1000.0;
constexpr std::uint64_t embeddingSeed = 0x70AE5EED00000000ull;

std::int64_t melFrames(std::int64_t samples) { return framesOf(samples) * melFramesPerFrame; }

// [400, 2 x 257] windowed cosines then sines of the 512-point spectrum's bins.
std::vector<float> transformMatrix() {
    const auto& bank = ToneAlphabet::melBank();
    auto [cosines, sines] = tools::windowedTransform(melWindow, bank.binFrequencies());
    const auto bins = static_cast<std::size_t>(bank.bins());
    std::vector<float> matrix(static_cast<std::size_t>(melWindow) * bins * 2);
    for (std::size_t n = 0; n < static_cast<std::size_t>(melWindow); ++n) {
        std::copy_n(cosines.begin() + static_cast<std::ptrdiff_t>(n * bins), bins,
                    matrix.begin() + static_cast<std::ptrdiff_t>(n * bins * 2));
        std::copy_n(sines.begin() + static_cast<std::ptrdiff_t>(n * bins), bins,
                    matrix.begin() + static_cast<std::ptrdiff_t>(n * bins * 2 + bins));
    }
    return matrix;
}

// The mel filters stacked twice, [2 x 257, 80]: squared cosine and sine
// parts add up to the power as they are weighted.
std::vector<float> stackedFilters() {
    auto filters = ToneAlphabet::melBank().filters();
    std::vector<float> stacked(filters);
    stacked.insert(stacked.end(), filters.begin(), filters.end());
    return stacked;
}

std::vector<float> bandToSlot() {
    std::vector<float> matrix(static_cast<std::size_t>(slots * melBands), 0.0f);
    for (int slot = 0; slot < slots; ++slot)
        matrix[static_cast<std::size_t>(slot * melBands + ToneAlphabet::band(slot))] = 1.0f;
    return matrix;
}

std::vector<float> silentColumnValues() {
    std::vector<float> values(static_cast<std::size_t>(slots + 1), ToneGraph::silencedValue);
    values.back() = 0.0f;
    return values;
}

}  // namespace

GraphTensor ToneGraph::constant(const std::string& name, std::vector<std::int64_t> shape,
                                const std::vector<float>& values) {
    const auto found = constants_.find(name);
    if (found != constants_.end()) return found->second;
    return constants_[name] = graph_.addConstant(name, std::move(shape), values);
}

GraphTensor ToneGraph::logMel(const GraphTensor& audio, const GraphTensor& length, std::int64_t samples) {
    const std::int64_t frames = melFrames(samples);
    const std::int64_t padded = melHop * (frames - 1) + melWindow;
    const auto windows = graph_.frame(graph_.pad(audio, {leadPadding, padded - samples - leadPadding}), melWindow,
                                      melHop);  // [1, M, 400]
    const auto bins = ToneAlphabet::melBank().bins();
    const auto spectrum =
        graph_.matmul(windows, constant("tone_transform", {melWindow, 2 * bins}, transformMatrix()));  // [1, M, 514]
    const auto power = graph_.matmul(
        graph_.square(spectrum), constant("tone_mel_filters", {2 * bins, melBands}, stackedFilters()));  // [1, M, 80]
    std::vector<float> centres(static_cast<std::size_t>(frames));
    for (std::int64_t m = 0; m < frames; ++m)
        centres[static_cast<std::size_t>(m)] = static_cast<float>(melHop * m + melHop / 2);
    const auto valid = graph_.less(constant("tone_mel_centres_" + std::to_string(frames), {frames, 1}, centres),
                                   graph_.cast(length, f32));  // [M, 1]
    const auto masked = graph_.select(valid, power, graph_.scalar(0.0f));
    return graph_.transpose(graph_.log(graph_.maximum(masked, graph_.scalar(logFloor))), {0, 2, 1});  // [1, 80, M]
}

GraphTensor ToneGraph::pool(const GraphTensor& logMel) {
    const auto grouped = graph_.reshape(logMel, {1, melBands, -1, melFramesPerFrame});
    return graph_.log(graph_.reduceMean(graph_.exp(grouped), {3}));
}

GraphTensor ToneGraph::evidence(const GraphTensor& pooled, std::int64_t /*frames*/) { return evidence(pooled); }

GraphTensor ToneGraph::evidence(const GraphTensor& pooled) {
    const auto power = graph_.matmul(constant("tone_band_to_slot", {slots, melBands}, bandToSlot()), pooled);
    const auto meanBand = graph_.reduceMean(pooled, {1}, true);  // [1, 1, T]
    const auto aboveFloor = graph_.sub(power, constant("tone_slot_floors", {slots, 1}, slotFloors()));
    const auto aboveBands = graph_.sub(graph_.sub(power, meanBand), graph_.scalar(static_cast<float>(contrast)));
    // A frame must not lie further below either neighbour than a frame the
    // burst covers by half.
    const auto sides = graph_.pad(power, {1, 1}, "constant", noNeighbour);
    // The ends count from the end of the padded frames, so any count fits.
    const auto louderSide = graph_.maximum(graph_.slice(sides, {2}, {0}, {-2}),
                                           graph_.slice(sides, {2}, {2}, {std::numeric_limits<std::int64_t>::max()}));
    const auto aboveSides =
        graph_.add(graph_.sub(power, louderSide), graph_.scalar(static_cast<float>(halfCoverageDrop())));
    const auto worst = graph_.minimum(graph_.minimum(aboveFloor, aboveBands), aboveSides);
    // Passing slots are ranked by how far their band stands out, so the
    // sounding slot beats the neighbours its tone spills into. Every row is
    // held rowMargin clear of silence: the heads read the evidence back
    // through the hidden embedding and a joint, whose float round-off could
    // carry a row lying within a millionth of 0 to the wrong side (the spill
    // of a burst's edge into a neighbour's band can miss the side test by
    // that little).
    const auto ranked =
        graph_.select(graph_.greater(worst, graph_.scalar(0.0f)), graph_.maximum(aboveBands, graph_.scalar(rowMargin)),
                      graph_.minimum(worst, graph_.scalar(-rowMargin)));
    // Only the loudest slot band of a frame may speak: the edges of a burst
    // spill into the neighbouring slots' bands, and in a frame the burst
    // barely covers that spill can pass every test while the burst's own
    // band fails the side test. In such a frame no row stands above the
    // loudest band's own (failing) value, and the frame says silence.
    const auto loudest = graph_.oneHot(graph_.argmax(power, 1), slots, 1);              // [1, S, T]
    const auto loudestWorst = graph_.reduceSum(graph_.mul(loudest, worst), {1}, true);  // [1, 1, T]
    const auto cap = graph_.minimum(loudestWorst, graph_.scalar(-rowMargin));
    const auto loudestFails =
        graph_.sub(graph_.scalar(1.0f), graph_.cast(graph_.greater(loudestWorst, graph_.scalar(0.0f)), f32));
    const auto spills = graph_.mul(graph_.cast(graph_.greater(ranked, graph_.scalar(0.0f)), f32), loudestFails);
    const auto slotRows = graph_.select(graph_.greater(spills, graph_.scalar(0.0f)), cap, ranked);
    const auto silenceRow = graph_.mul(meanBand, graph_.scalar(0.0f));
    return graph_.concat({slotRows, silenceRow}, 1);
}

GraphTensor ToneGraph::evidenceOfAudio(const GraphTensor& audio, const GraphTensor& length, std::int64_t samples) {
    return evidence(pool(logMel(audio, length, samples)), framesOf(samples));
}

GraphTensor ToneGraph::logMelOfAnyLength(const GraphTensor& audio) {
    // The window of the last frame (centred on or before the last sample)
    // reaches 280 samples past it.
    const auto windows = graph_.frame(graph_.pad(audio, {leadPadding, melWindow - leadPadding}), melWindow,
                                      melHop);  // [1, M, 400]
    const auto bins = ToneAlphabet::melBank().bins();
    const auto spectrum =
        graph_.matmul(windows, constant("tone_transform", {melWindow, 2 * bins}, transformMatrix()));  // [1, M, 514]
    const auto power = graph_.matmul(
        graph_.square(spectrum), constant("tone_mel_filters", {2 * bins, melBands}, stackedFilters()));  // [1, M, 80]
    return graph_.transpose(graph_.log(graph_.maximum(power, graph_.scalar(logFloor))), {0, 2, 1});      // [1, 80, M]
}

GraphTensor ToneGraph::stackFrames(const GraphTensor& logMel, std::int64_t stack, std::int64_t hop) {
    if (stack < 1 || hop < 1) throw ToneSpeechError("frames are stacked by at least one, every one or more");
    // With stack - 1 frames of repeats in all, ceil(M / hop) windows fit,
    // the last one starting on a real frame.
    const std::int64_t before = (stack - 1) / 2;
    const std::int64_t after = stack - 1 - before;
    const auto timeFirst = graph_.transpose(logMel, {0, 2, 1});                     // [1, M, 80]
    const auto padded = graph_.pad(timeFirst, {before, after, 0, 0}, "replicate");  // [1, M + stack - 1, 80]
    const auto windows = graph_.frame(padded, stack, hop, 1);                       // [1, T, stack, 80]
    return graph_.reshape(windows, {1, -1, stack * melBands});
}

GraphTensor ToneGraph::poolStacked(const GraphTensor& stacked, std::int64_t stack) {
    const auto grouped = graph_.reshape(stacked, {1, -1, stack, melBands});
    return graph_.transpose(graph_.log(graph_.reduceMean(graph_.exp(grouped), {2})), {0, 2, 1});
}

GraphTensor ToneGraph::maskFramesFrom(const GraphTensor& pooled, const GraphTensor& length, std::int64_t maxFrames) {
    // Frame indices without a fixed frame count: a window of maxFrames over
    // ones, zero-padded in front, counts t + 1 ones at frame t.
    const auto ones = graph_.add(graph_.mul(graph_.reduceMax(pooled, {1}), graph_.scalar(0.0f)),
                                 graph_.scalar(1.0f));  // [1, T]
    const auto counted = graph_.reduceSum(graph_.frame(graph_.pad(ones, {maxFrames - 1, 0}), maxFrames, 1), {2});
    const auto valid = graph_.lessEqual(counted, graph_.cast(length, f32));  // [1, T]
    return graph_.select(graph_.expandDims(valid, {1}), pooled, graph_.scalar(std::log(logFloor)));
}

GraphTensor ToneGraph::silent(const GraphTensor& evidence) {
    return graph_.add(graph_.mul(evidence, graph_.scalar(0.0f)),
                      graph_.literal({1, slots + 1, 1}, silentColumnValues()));
}

GraphTensor ToneGraph::lengthGated(const GraphTensor& evidence, const GraphTensor& length, std::int32_t fullLength) {
    const auto full = graph_.equal(length, graph_.intScalar(fullLength));
    return graph_.select(full, evidence, graph_.literal({1, slots + 1, 1}, silentColumnValues()));
}

GraphTensor ToneGraph::edgeDeaf(const GraphTensor& evidence, const GraphTensor& length, std::int64_t frames,
                                std::int64_t edgeFrames) {
    std::vector<float> indices(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t) indices[static_cast<std::size_t>(t)] = static_cast<float>(t);
    const auto frameIndex = graph_.literal({frames}, indices);
    const auto validFrames =
        graph_.ceil(graph_.div(graph_.cast(length, f32), graph_.scalar(static_cast<float>(frameSamples))));
    const auto edge = graph_.scalar(static_cast<float>(edgeFrames));
    const auto hears = graph_.mul(graph_.greaterEqual(frameIndex, edge),
                                  graph_.less(frameIndex, graph_.sub(validFrames, edge)));  // [T]
    return graph_.select(hears, evidence, graph_.literal({1, slots + 1, 1}, silentColumnValues()));
}

GraphTensor ToneGraph::embedding(std::int64_t width) {
    if (width < slots + 1)
        throw ToneSpeechError("hidden width " + std::to_string(width) + " is below the " + std::to_string(slots + 1) +
                              " evidence rows");
    return constant("tone_embedding_" + std::to_string(width), {slots + 1, width},
                    tools::orthonormalRows(slots + 1, width, embeddingSeed + static_cast<std::uint64_t>(width), 1.0));
}

GraphTensor ToneGraph::runDirection(std::int64_t width) {
    if (width < slots + 2)
        throw ToneSpeechError("hidden width " + std::to_string(width) + " leaves no room for the burst runs beside " +
                              std::to_string(slots + 1) + " evidence rows");
    // The row after the embedding's own, from the same seed: orthogonal to
    // every evidence direction.
    const auto rows = tools::orthonormalRows(slots + 2, width, embeddingSeed + static_cast<std::uint64_t>(width), 1.0);
    return constant("tone_run_direction_" + std::to_string(width), {1, width},
                    std::vector<float>(rows.end() - width, rows.end()));
}

GraphTensor ToneGraph::heardSlots(const GraphTensor& evidence) {
    // What each frame says: the slot of its largest row, when that row passes.
    const auto slotRows = graph_.slice(evidence, {1}, {0}, {slots});
    const auto largest = graph_.slice(graph_.oneHot(graph_.argmax(evidence, 1), slots + 1, 1), {1}, {0}, {slots});
    return graph_.mul(largest, graph_.cast(graph_.greater(slotRows, graph_.scalar(0.0f)), f32));
}

GraphTensor ToneGraph::framesUpTo(std::int64_t frames) {
    std::vector<float> upTo(static_cast<std::size_t>(frames * frames), 0.0f);
    for (std::int64_t from = 0; from < frames; ++from) {
        for (std::int64_t to = from; to < frames; ++to) upTo[static_cast<std::size_t>(from * frames + to)] = 1.0f;
    }
    return constant("tone_frames_up_to_" + std::to_string(frames), {frames, frames}, upTo);
}

GraphTensor ToneGraph::slotNumbers() {
    std::vector<float> numbers(static_cast<std::size_t>(slots));
    for (int slot = 0; slot < slots; ++slot) numbers[static_cast<std::size_t>(slot)] = static_cast<float>(slot + 1);
    return constant("tone_slot_numbers", {1, slots, 1}, numbers);
}

GraphTensor ToneGraph::burstRuns(const GraphTensor& evidence, std::int64_t frames) {
    const auto heard = heardSlots(evidence);
    const auto before = graph_.slice(graph_.pad(heard, {1, 0}), {2}, {0}, {frames});
    const auto onsets = graph_.mul(heard, graph_.sub(graph_.scalar(1.0f), before));  // [1, S, T]
    // Per slot, the onsets of every other slot up to each frame.
    const auto ordered = framesUpTo(frames);
    const auto others = graph_.matmul(graph_.sub(graph_.reduceSum(onsets, {1}, true), onsets), ordered);
    // An onset at t' counts towards frame t >= t' when no other slot's burst
    // began in (t', t].
    const auto between = graph_.sub(graph_.expandDims(others, {2}), graph_.expandDims(others, {3}));  // [1, S, T', T]
    const auto unbroken = graph_.mul(graph_.cast(graph_.equal(between, graph_.scalar(0.0f)), f32), ordered);
    const auto runs = graph_.reduceSum(graph_.mul(unbroken, graph_.expandDims(onsets, {3})), {2});  // [1, S, T]
    return graph_.reduceSum(graph_.mul(heard, runs), {1}, true);
}

GraphTensor ToneGraph::burstStarts(const GraphTensor& evidence, std::int64_t frames,
                                   const std::optional<GraphTensor>& previous) {
    if (frames < 1) throw ToneSpeechError("burst starts need at least one frame, not " + std::to_string(frames));
    const auto heard = heardSlots(evidence);
    const auto heardBefore =
        previous ? graph_.concat({heardSlots(*previous), graph_.slice(heard, {2}, {0}, {frames - 1})}, 2)
                 : graph_.slice(graph_.pad(heard, {1, 0}), {2}, {0}, {frames});
    return graph_.mul(heard, graph_.sub(graph_.scalar(1.0f), heardBefore));
}

GraphTensor ToneGraph::burstOrdinal(const GraphTensor& starts, const GraphTensor& valid, const GraphTensor& k,
                                    std::int64_t frames) {
    if (frames < 1) throw ToneSpeechError("a burst ordinal needs at least one frame, not " + std::to_string(frames));
    const auto counted =
        graph_.mul(starts, graph_.cast(graph_.greater(graph_.cast(valid, f32), graph_.scalar(0.5f)), f32));
    const auto perFrame = graph_.reduceSum(counted, {1}, true);        // [1, 1, T]
    const auto ordinal = graph_.matmul(perFrame, framesUpTo(frames));  // starts up to each frame
    const auto chosen = graph_.mul(perFrame, graph_.cast(graph_.equal(ordinal, graph_.cast(k, f32)), f32));
    // The chosen start's slot + 1, or 0 when no start is chosen.
    const auto slotPlusOne = graph_.reduceSum(graph_.mul(graph_.mul(counted, chosen), slotNumbers()), {0, 1, 2}, true);
    const auto found = graph_.greater(slotPlusOne, graph_.scalar(0.5f));
    const auto slot = graph_.select(found, graph_.sub(slotPlusOne, graph_.scalar(1.0f)),
                                    graph_.scalar(static_cast<float>(ToneAlphabet::silence)));
    return graph_.reshape(graph_.cast(slot, MLMultiArrayDataType::int32), {1});
}

BurstContext ToneGraph::burstContext(const GraphTensor& evidence, std::int64_t frames,
                                     const std::optional<GraphTensor>& carryIn,
                                     const std::vector<int>& uncountedSlots) {
    if (frames < 1) throw ToneSpeechError("a burst context needs at least one frame, not " + std::to_string(frames));
    std::vector<float> countedValues(static_cast<std::size_t>(slots), 1.0f);
    for (const int slot : uncountedSlots) {
        ToneAlphabet::check(slot);
        countedValues[static_cast<std::size_t>(slot)] = 0.0f;
    }
    const auto zero = graph_.scalar(0.0f);
    const auto one = graph_.scalar(1.0f);
    const auto isTrue = [&](const GraphTensor& condition) { return graph_.cast(condition, f32); };
    const auto carry = carryIn ? graph_.cast(*carryIn, f32) : graph_.literal({1, 3, 1}, {0.0f, 0.0f, 0.0f});
    const auto carriedSlot = graph_.slice(carry, {1}, {0}, {1});  // [1, 1, 1], slot + 1
    const auto carriedRun = graph_.slice(carry, {1}, {1}, {2});
    const auto lastHeard = graph_.slice(carry, {1}, {2}, {3});
    const auto numbers = slotNumbers();                                 // [1, S, 1]
    const auto counted = graph_.literal({1, slots, 1}, countedValues);  // [1, S, 1]
    const auto ordered = framesUpTo(frames);                            // [T, T]

    const auto heard = heardSlots(evidence);  // [1, S, T]
    const auto heardBefore =
        graph_.concat({isTrue(graph_.equal(numbers, lastHeard)), graph_.slice(heard, {2}, {0}, {frames - 1})}, 2);
    const auto starts = graph_.mul(heard, graph_.sub(one, heardBefore));
    const auto countedStarts = graph_.mul(starts, counted);
    const auto countedHeard = graph_.mul(heard, counted);

    // Runs per slot, as in burstRuns over the counted starts, plus the
    // carried run for the carried slot while no other slot has begun.
    const auto others = graph_.matmul(graph_.sub(graph_.reduceSum(countedStarts, {1}, true), countedStarts), ordered);
    const auto between = graph_.sub(graph_.expandDims(others, {2}), graph_.expandDims(others, {3}));  // [1, S, T', T]
    const auto unbroken = graph_.mul(isTrue(graph_.equal(between, zero)), ordered);
    const auto carriedRuns = graph_.mul(graph_.mul(isTrue(graph_.equal(numbers, carriedSlot)), carriedRun),
                                        isTrue(graph_.equal(others, zero)));
    const auto slotRuns =
        graph_.add(graph_.reduceSum(graph_.mul(unbroken, graph_.expandDims(countedStarts, {3})), {2}), carriedRuns);

    BurstContext context;
    context.runs = graph_.reduceSum(graph_.mul(countedHeard, slotRuns), {1}, true);
    context.starts = graph_.reduceSum(starts, {1}, true);

    // The counted bursts numbered in order: startCount[t] of them begin at or
    // before t. A frame's before is the last of them to begin before it,
    // else the carried one.
    const auto startAt = graph_.reduceSum(countedStarts, {1}, true);  // [1, 1, T]
    const auto startSlot = graph_.reduceSum(graph_.mul(countedStarts, numbers), {1}, true);
    const auto startRun = graph_.reduceSum(graph_.mul(countedStarts, slotRuns), {1}, true);
    const auto startValues = graph_.concat({startSlot, startRun}, 1);  // [1, 2, T]
    const auto startCount = graph_.matmul(startAt, ordered);           // [1, 1, T]
    const auto wanted = graph_.sub(startCount, startAt);               // [1, 1, T]
    const auto pick = [&](const GraphTensor& number) {
        // [1, 2, C]: per column of `number` [1, 1, C], the values of the
        // start of that number, or the carried ones for a number below 1.
        const auto chosen = graph_.mul(graph_.transpose(startAt, {0, 2, 1}),
                                       isTrue(graph_.equal(graph_.transpose(startCount, {0, 2, 1}), number)));
        const auto fromCarry = isTrue(graph_.lessEqual(number, zero));
        return graph_.add(graph_.matmul(startValues, chosen),
                          graph_.mul(graph_.concat({carriedSlot, carriedRun}, 1), fromCarry));
    };
    context.before = pick(wanted);
    const auto lastCount = graph_.slice(startCount, {2}, {frames - 1}, {frames});
    const auto lastHeardNow =
        graph_.reduceSum(graph_.mul(graph_.slice(heard, {2}, {frames - 1}, {frames}), numbers), {1}, true);
    context.carryOut = graph_.concat({pick(lastCount), lastHeardNow}, 1);  // [1, 3, 1]
    return context;
}

GraphTensor ToneGraph::contextDirections(std::int64_t width) {
    if (width < slots + 5)
        throw ToneSpeechError("hidden width " + std::to_string(width) +
                              " leaves no room for the burst context beside " + std::to_string(slots + 1) +
                              " evidence rows");
    // The rows after the run direction, from the same seed.
    const auto rows = tools::orthonormalRows(slots + 5, width, embeddingSeed + static_cast<std::uint64_t>(width), 1.0);
    return constant("tone_context_directions_" + std::to_string(width), {3, width},
                    std::vector<float>(rows.end() - 3 * width, rows.end()));
}

GraphTensor ToneGraph::hidden(const GraphTensor& evidence, const BurstContext& context, std::int64_t width,
                              HiddenLayout layout) {
    const auto extra = graph_.concat({context.before, context.starts}, 1);  // [1, 3, T]
    const auto channels = graph_.add(graph_.add(graph_.matmul(embedding(width), evidence, true, false),
                                                graph_.matmul(runDirection(width), context.runs, true, false)),
                                     graph_.matmul(contextDirections(width), extra, true, false));  // [1, H, T]
    return layout == HiddenLayout::channelsFirst ? channels : graph_.transpose(channels, {0, 2, 1});
}

GraphTensor ToneGraph::hidden(const GraphTensor& evidence, const GraphTensor& runs, std::int64_t width,
                              HiddenLayout layout) {
    const auto channels = graph_.add(graph_.matmul(embedding(width), evidence, true, false),
                                     graph_.matmul(runDirection(width), runs, true, false));  // [1, H, T]
    return layout == HiddenLayout::channelsFirst ? channels : graph_.transpose(channels, {0, 2, 1});
}

GraphTensor ToneGraph::runOfHidden(const GraphTensor& encoderStep, std::int64_t width) {
    return graph_.matmul(runDirection(width), encoderStep);  // [1, 1, 1]
}

GraphTensor ToneGraph::hidden(const GraphTensor& evidence, std::int64_t width, HiddenLayout layout) {
    const auto channels = graph_.matmul(embedding(width), evidence, true, false);  // [1, H, T]
    return layout == HiddenLayout::channelsFirst ? channels : graph_.transpose(channels, {0, 2, 1});
}

GraphTensor ToneGraph::evidenceOfHidden(const GraphTensor& hidden, std::int64_t width, HiddenLayout layout) {
    if (layout == HiddenLayout::channelsFirst) return graph_.matmul(embedding(width), hidden);
    return graph_.transpose(graph_.matmul(hidden, embedding(width), false, true), {0, 2, 1});
}

JointHeadOutputs ToneGraph::jointHead(const GraphTensor& encoderStep, std::int64_t width,
                                      const JointHeadSettings& settings) {
    if (settings.vocabulary == nullptr) throw ToneSpeechError("the joint head needs a vocabulary");
    const auto& tokens = settings.vocabulary->tokens();
    const auto classes = static_cast<std::int64_t>(tokens.size()) + 1;
    std::vector<std::int32_t> rows, ids, durations;
    for (const ToneToken& token : tokens) {
        rows.push_back(token.slot);
        ids.push_back(token.tokenId);
        durations.push_back(settings.tokenDurationBin);
    }
    rows.push_back(ToneAlphabet::silence);
    ids.push_back(settings.blankId);
    durations.push_back(settings.blankDurationBin);
    if (settings.topK < 0 || settings.topK > classes)
        throw ToneSpeechError("top-K of " + std::to_string(settings.topK) + " over " + std::to_string(classes) +
                              " classes");
    if (settings.requireBurstBefore && !settings.decoderStep)
        throw ToneSpeechError("a joint that requires the burst before needs the decoder step");
    if (settings.vocabularySize < 0)
        throw ToneSpeechError("vocabulary size " + std::to_string(settings.vocabularySize) + " is negative");
    const std::int64_t frames = settings.frames;
    if (frames < 1) throw ToneSpeechError("a joint head over " + std::to_string(frames) + " frames");
    // Per-frame values [1, 1, F] turned to one value per frame [1, F, 1],
    // beside that frame's logits.
    const auto perFrame = [&](const GraphTensor& values) {
        return frames == 1 ? values : graph_.reshape(values, {1, frames, 1});
    };
    // Each id's column of the whole-vocabulary logits: its class, or the
    // silenced column after the classes for an id the family does not speak.
    std::vector<std::int32_t> vocabularyColumns(static_cast<std::size_t>(settings.vocabularySize),
                                                static_cast<std::int32_t>(classes));
    for (std::size_t index = 0; settings.vocabularySize > 0 && index < ids.size(); ++index) {
        if (ids[index] < 0 || ids[index] >= settings.vocabularySize)
            throw ToneSpeechError("token id " + std::to_string(ids[index]) + " is outside a vocabulary of " +
                                  std::to_string(settings.vocabularySize));
        auto& column = vocabularyColumns[static_cast<std::size_t>(ids[index])];
        if (column != classes)
            throw ToneSpeechError("blank id " + std::to_string(settings.blankId) + " is also a token's id");
        column = static_cast<std::int32_t>(index);
    }

    JointHeadOutputs outputs;
    const auto evidence = evidenceOfHidden(encoderStep, width, HiddenLayout::channelsFirst);  // [1, S + 1, F]
    const auto classRows = graph_.gather(evidence, graph_.intLiteral({classes}, rows), 1);    // [1, classes, F]
    outputs.logits = frames == 1 ? graph_.reshape(classRows, {1, 1, classes}) : graph_.transpose(classRows, {0, 2, 1});
    // Frames the decoder rules out read as silence.
    std::optional<GraphTensor> silenced;
    if (settings.requireBurstBefore) {
        // The decoder's last token: the tone slot (+ 1) holding its run, and
        // the run; the blank's and other ids' slots lie past the tone slots,
        // so a decoder fed nothing else reads as none (0, 0). The frame
        // carries its burst's before and whether it begins the burst.
        const auto toneRuns = graph_.slice(*settings.decoderStep, {1}, {0}, {slots});  // [1, S, 1]
        const auto fedSlot = graph_.reduceSum(
            graph_.mul(graph_.cast(graph_.greater(toneRuns, graph_.scalar(0.5f)), f32), slotNumbers()), {1}, true);
        const auto fedRun = graph_.reduceSum(toneRuns, {1}, true);
        const auto context = graph_.matmul(contextDirections(width), encoderStep);  // [1, 3, F]
        const auto near = [&](const GraphTensor& x, std::int64_t row) {
            const auto y = graph_.slice(context, {1}, {row}, {row + 1});
            return graph_.cast(graph_.less(graph_.abs(graph_.sub(x, y)), graph_.scalar(0.5f)), f32);
        };
        const auto first = graph_.cast(graph_.greater(graph_.slice(context, {1}, {2}, {3}), graph_.scalar(0.5f)), f32);
        auto allowed = perFrame(graph_.mul(graph_.mul(near(fedSlot, 0), near(fedRun, 1)), first));  // [1, F, 1]
        if (!settings.transparentSlots.empty()) {
            // A transparent token the decoder was just fed is not said again.
            const std::int64_t mark = CountingPredictionNetwork::transparentMark;
            for (const int slot : settings.transparentSlots) ToneAlphabet::check(slot);
            const auto marks =
                graph_.reshape(graph_.gather(graph_.slice(*settings.decoderStep, {1}, {mark}, {mark + slots + 1}),
                                             graph_.intLiteral({classes}, rows), 1),
                               {1, 1, classes});
            const auto winner = graph_.oneHot(graph_.argmax(outputs.logits, -1), classes);  // [1, F, classes]
            const auto fedJustNow = graph_.cast(
                graph_.greater(graph_.reduceSum(graph_.mul(winner, marks), {2}, true), graph_.scalar(0.5f)), f32);
            allowed = graph_.mul(allowed, graph_.sub(graph_.scalar(1.0f), fedJustNow));
        }
        const auto tokenWins = graph_.cast(graph_.less(graph_.argmax(outputs.logits, -1, true),
                                                       graph_.intScalar(static_cast<std::int32_t>(classes - 1))),
                                           f32);
        silenced = graph_.greater(graph_.mul(tokenWins, graph_.sub(graph_.scalar(1.0f), allowed)), graph_.scalar(0.0f));
    } else if (settings.decoderStep) {
        // The decoder's run of each token (0 for the blank) against the run
        // of the burst this frame hears: a burst whose place in its run the
        // decoder has reached was already emitted, and the frame then reads
        // as silence.
        std::vector<std::int32_t> tokenSlots(rows.begin(), rows.end() - 1);
        const auto fedRuns = graph_.concat(
            {graph_.reshape(graph_.gather(*settings.decoderStep, graph_.intLiteral({classes - 1}, tokenSlots), 1),
                            {1, 1, classes - 1}),
             graph_.literal({1, 1, 1}, {0.0f})},
            2);
        const auto heardRun = perFrame(runOfHidden(encoderStep, width));
        const auto reached =
            graph_.mul(graph_.cast(graph_.greaterEqual(fedRuns, graph_.sub(heardRun, graph_.scalar(0.5f))), f32),
                       graph_.cast(graph_.greater(heardRun, graph_.scalar(0.5f)), f32));
        const auto winner = graph_.oneHot(graph_.argmax(outputs.logits, -1), classes);  // [1, F, classes]
        silenced = graph_.greater(graph_.reduceSum(graph_.mul(winner, reached), {2}, true), graph_.scalar(0.0f));
    }
    std::vector<float> silentLogits(static_cast<std::size_t>(classes), silencedValue);
    silentLogits.back() = 0.0f;
    if (silenced)
        outputs.logits = graph_.select(*silenced, graph_.literal({1, 1, classes}, silentLogits), outputs.logits);
    if (settings.quietLosers) {
        std::vector<float> blankClass(static_cast<std::size_t>(classes), 0.0f);
        blankClass.back() = 1.0f;
        const auto kept = graph_.add(graph_.oneHot(graph_.argmax(outputs.logits, -1), classes),
                                     graph_.literal({1, 1, classes}, blankClass));
        outputs.logits = graph_.select(
            graph_.greater(kept, graph_.scalar(0.5f)), outputs.logits,
            graph_.literal({1, 1, classes}, std::vector<float>(static_cast<std::size_t>(classes), silencedValue)));
    }
    if (!settings.weakSlots.empty()) {
        std::vector<float> weakClasses(static_cast<std::size_t>(classes), 0.0f);
        for (const int slot : settings.weakSlots) {
            ToneAlphabet::check(slot);
            for (std::size_t index = 0; index + 1 < rows.size(); ++index)
                if (rows[index] == slot) weakClasses[index] = 1.0f;
        }
        const auto winner = graph_.oneHot(graph_.argmax(outputs.logits, -1), classes);  // [1, F, classes]
        const auto weakWins = graph_.greater(
            graph_.reduceSum(graph_.mul(winner, graph_.literal({1, 1, classes}, weakClasses)), {2}, true),
            graph_.scalar(0.5f));
        const auto weakLogits = graph_.add(graph_.literal({1, 1, classes}, silentLogits),
                                           graph_.mul(winner, graph_.scalar(-settings.weakMargin - silencedValue)));
        outputs.logits = graph_.select(weakWins, weakLogits, outputs.logits);
    }
    const auto best = graph_.argmax(outputs.logits, -1, true);  // [1, F, 1]
    const auto idTable = graph_.intLiteral({classes}, ids);
    outputs.tokenId = graph_.gather(idTable, best, 0);
    outputs.tokenProb = graph_.reduceMax(graph_.softmax(outputs.logits, -1), {2}, true);
    outputs.duration = graph_.gather(graph_.intLiteral({classes}, durations), best, 0);
    if (settings.topK > 0) {
        auto [values, indices] = graph_.topk(outputs.logits, settings.topK, -1);
        outputs.topKLogits = values;
        outputs.topKIds = graph_.gather(idTable, indices, 0);
    }
    if (settings.vocabularySize > 0) {
        const auto padded = graph_.pad(outputs.logits, {0, 1}, "constant", silencedValue);  // [1, 1, classes + 1]
        outputs.vocabularyLogits =
            graph_.gather(padded, graph_.intLiteral({settings.vocabularySize}, vocabularyColumns), 2);  // [1, 1, V]
    }
    return outputs;
}

GraphTensor ToneGraph::ctcLogits(const GraphTensor& evidence, const ToneVocabulary& vocabulary,
                                 std::int64_t vocabularySize) {
    std::vector<std::int32_t> columns(static_cast<std::size_t>(vocabularySize + 1), slots + 1);
    for (const ToneToken& token : vocabulary.tokens()) {
        if (token.tokenId < 0 || token.tokenId >= vocabularySize)
            throw ToneSpeechError("token id " + std::to_string(token.tokenId) + " is outside a vocabulary of " +
                                  std::to_string(vocabularySize));
        columns[static_cast<std::size_t>(token.tokenId)] = token.slot;
    }
    columns.back() = ToneAlphabet::silence;
    const auto unspoken = graph_.add(graph_.mul(graph_.slice(evidence, {1}, {0}, {1}), graph_.scalar(0.0f)),
                                     graph_.scalar(silencedValue));
    const auto rows = graph_.concat({evidence, unspoken}, 1);  // [1, S + 2, T]
    return graph_.transpose(graph_.gather(rows, graph_.intLiteral({vocabularySize + 1}, columns), 1), {0, 2, 1});
}

GraphTensor ToneGraph::ctcLogProbs(const GraphTensor& evidence, const ToneVocabulary& vocabulary,
                                   std::int64_t vocabularySize) {
    return graph_.logSoftmax(ctcLogits(evidence, vocabulary, vocabularySize), -1);
}

std::vector<double> ToneGraph::referenceSlotPower(const std::vector<float>& samples, int slot) {
    const auto& bank = ToneAlphabet::melBank();
    const std::int64_t band = ToneAlphabet::band(slot);
    const auto frequencies = bank.binFrequencies();
    const auto window = tools::hann(melWindow);
    std::vector<std::size_t> bins;
    std::vector<double> weights;
    for (std::size_t bin = 0; bin < frequencies.size(); ++bin) {
        const double weight = bank.weight(band, frequencies[bin]);
        if (weight > 0.0) {
            bins.push_back(bin);
            weights.push_back(weight);
        }
    }
    const auto count = static_cast<std::int64_t>(samples.size());
    const std::int64_t frames = framesOf(count);
    std::vector<double> pooled(static_cast<std::size_t>(frames), 0.0);
    for (std::int64_t m = 0; m < frames * melFramesPerFrame; ++m) {
        const std::int64_t start = melHop * m - leadPadding;
        double power = 0.0;
        for (std::size_t index = 0; index < bins.size(); ++index) {
            double re = 0.0, im = 0.0;
            for (std::int64_t n = 0; n < melWindow; ++n) {
                const std::int64_t at = start + n;
                if (at < 0 || at >= count) continue;
                const double value = window[static_cast<std::size_t>(n)] * samples[static_cast<std::size_t>(at)];
                const double phase = 2.0 * pi * frequencies[bins[index]] * static_cast<double>(n) / sampleRate;
                re += value * std::cos(phase);
                im += value * std::sin(phase);
            }
            power += weights[index] * (re * re + im * im);
        }
        pooled[static_cast<std::size_t>(m / melFramesPerFrame)] +=
            std::max(power, static_cast<double>(logFloor)) / static_cast<double>(melFramesPerFrame);
    }
    for (double& value : pooled) value = std::log(value);
    return pooled;
}

const std::vector<float>& ToneGraph::slotFloors() {
    static const std::vector<float> floors = [] {
        std::vector<float> values;
        for (int slot = 0; slot < slots; ++slot) {
            // Three frames of steady tone; the middle one is covered whole.
            std::vector<float> tone(static_cast<std::size_t>(3 * frameSamples));
            const double step = 2.0 * pi * ToneAlphabet::frequency(slot) / sampleRate;
            for (std::size_t n = 0; n < tone.size(); ++n)
                tone[n] = static_cast<float>(floorAmplitude * std::sin(step * static_cast<double>(n)));
            values.push_back(static_cast<float>(referenceSlotPower(tone, slot)[1]));
        }
        return values;
    }();
    return floors;
}

double ToneGraph::halfCoverageDrop() {
    static const double drop = [] {
        // A burst half a frame off the grid: frames 0 and 2 hold half of it
        // each, frame 1 all of it.
        constexpr int slot = slots / 2;
        ToneSpeechOptions options;
        options.leadingSilence = 0.0;
        options.trailingSilence = 0.0;
        options.startOffset = frameSamples / 2;
        options.totalSamples = 4 * frameSamples;
        const auto power = referenceSlotPower(ToneSynthesiser::speakSlots({slot}, options).samples, slot);
        return power[1] - 0.5 * (power[0] + power[2]);
    }();
    return drop;
}

}  // namespace korvane::tone
