#include "Tools/DiarizerModels/DiarizerModelSet.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <system_error>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ModelWeights/ModelWeights.hpp"

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLSizeRange;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr double sampleRate = 16000.0;

// Filter bank: 25 ms frames every 10 ms, a 512-point spectrum, 80 mel bands
// from 20 Hz to 8 kHz (MelBank's defaults).
constexpr std::int64_t fbankFrameLength = 400;
constexpr std::int64_t fbankHop = 160;
constexpr std::int64_t spectrumBins = 257;

// Segmentation: the frame rate of the published model (589 frames in 10 s).
// Frame f stands for the stretch [f, f + 1) x 10/589 s of its window, so its
// 991-sample analysis window (about 62 ms) is centred on the middle of that
// stretch. The two frames at either end, whose windows would reach past the
// input, take the first or last window that fits: cutting a voice off inside
// a window would spread it over every band.
constexpr std::int64_t segmentationFrameLength = 991;
// The fundamental bands of the two voices the model knows: a low voice near
// 110 Hz and a higher one near 165 Hz. Each band keeps more than two
// analysis bins (16 Hz each) away from the other voice's fundamental and from
// the low voice's second harmonic (220 Hz), so one voice's harmonics never
// make the other voice present.
constexpr double lowBandFromHz = 100.0;
constexpr double lowBandToHz = 120.0;
constexpr double highBandFromHz = 155.0;
constexpr double highBandToHz = 175.0;
constexpr double probeStepHz = 5.0;
// Band amplitude (relative to a full-scale tone at the probes) below which a
// band is silent whatever its neighbours do (-46 dBFS).
constexpr float presenceFloor = 0.005f;
// Share of the louder band's amplitude below which a band is silent. Where
// a voice starts or stops mid-wave, the cut spreads it over the
// neighbouring frequencies for a frame or two, and what reaches the other
// band comes to about a tenth of it; the margin above that keeps the cut
// from passing for a second voice. Two voices at once therefore count as
// two when they are within 10 dB of each other.
constexpr float presenceCrossShare = 0.3f;
// Logit per unit of log power margin.
constexpr float presenceGain = 4.0f;
// Mean log-mel level below the loudest frame of a window past which a
// filter-bank frame is silence to the embedding model.
constexpr float silenceDrop = 8.0f;
// The embedding looks at the filter-bank bands up to about 1.8 kHz, where
// the harmonics of voiced speech carry their energy. Above, every voice
// leaves only noise, and that shared stretch would make any two voices look
// alike.
constexpr std::int64_t voiceBands = 40;
// The bands up to about 540 Hz: the fundamentals of the two voices the set
// knows and their first harmonics.
constexpr std::int64_t fundamentalBands = 18;

// Amplitude of a steady tone in the analysis window of a neighbouring
// segmentation frame when the tone ends (or starts) exactly at the centre of
// the frame between: the nearer neighbour's window reaches past the edge by
// half a window less one frame and so sees the tone only at its edge, the
// farther one sees all but that much. Their ratio is the share at which the
// switch lies.
double edgeShare(double frameSamples) {
    const auto window = hann(segmentationFrameLength);
    const double half = static_cast<double>(segmentationFrameLength / 2);
    double nearer = 0.0, farther = 0.0;
    for (std::int64_t n = 0; n < segmentationFrameLength; ++n) {
        const double at = static_cast<double>(n);
        if (at < half - frameSamples) nearer += window[static_cast<std::size_t>(n)];
        if (at < half + frameSamples) farther += window[static_cast<std::size_t>(n)];
    }
    return nearer / farther;
}

GraphTensor filledLike(GraphBuilder& graph, const GraphTensor& like, float value) {
    return graph.add(graph.mul(like, graph.scalar(0.0f)), graph.scalar(value));
}

}  // namespace

void DiarizerModelSet::writeFBank(const std::filesystem::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription = "Log-mel filter-bank energies, 80 bands, 25 ms frames every 10 ms";
    const auto audio = graph.addInput("audio", f32, {1, 1, windowSamples});
    graph.addOutput("fbank_features", fbankFeatures(graph, audio));  // [1, 1, 80, 998]
    graph.writeCompiled(bundle);
}

GraphTensor DiarizerModelSet::fbankFeatures(GraphBuilder& graph, const GraphTensor& audio) {
    return graph.transpose(logMelFrames(graph, audio, 4), {0, 1, 3, 2});  // [b, 1, 80, 998]
}

GraphTensor DiarizerModelSet::logMelFrames(GraphBuilder& graph, const GraphTensor& audio, std::int64_t rank) {
    const auto frames = graph.frame(audio, fbankFrameLength, fbankHop);  // [..., T, 400]
    const auto centred = graph.sub(frames, graph.reduceMean(frames, {rank - 1}, true));

    std::vector<double> frequencies(static_cast<std::size_t>(spectrumBins));
    for (std::int64_t bin = 0; bin < spectrumBins; ++bin)
        frequencies[static_cast<std::size_t>(bin)] = static_cast<double>(bin) * sampleRate / 512.0;
    auto [cosines, sines] = windowedTransform(fbankFrameLength, frequencies);
    const auto real = graph.matmul(centred, graph.addConstant("dft_cos", {fbankFrameLength, spectrumBins}, cosines));
    const auto imaginary = graph.matmul(centred, graph.addConstant("dft_sin", {fbankFrameLength, spectrumBins}, sines));
    const auto power = graph.add(graph.square(real), graph.square(imaginary));
    const auto mel = graph.matmul(
        power, graph.addConstant("mel_filters", {spectrumBins, fbankBins}, MelBank{.bands = fbankBins}.filters()));
    return graph.log(graph.maximum(mel, graph.scalar(1e-10f)));
}

std::vector<float> DiarizerModelSet::seededProjection(std::uint64_t seed, std::int64_t rows, std::int64_t columns) {
    SeededRandom random(seed);
    std::vector<float> projection(static_cast<std::size_t>(rows * columns));
    const double scale = 1.0 / std::sqrt(static_cast<double>(rows));
    for (float& value : projection) value = static_cast<float>(random.normal() * scale);
    return projection;
}

void DiarizerModelSet::writeEmbedding(const std::filesystem::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription =
        "Weighted band-movement statistics of the sounding frames projected to a 256-value speaker embedding";
    const auto fbank = graph.addInput("fbank_features", f32, {1, 1, fbankBins, fbankFrames});
    const auto weights = graph.addInput("weights", f32, {1, segmentationFrames});
    graph.addOutput("embedding", embeddingOf(graph, fbank, weights, 1));
    graph.writeCompiled(bundle);
}

GraphTensor DiarizerModelSet::embeddingOf(GraphBuilder& graph, const GraphTensor& fbank, const GraphTensor& weights,
                                          std::int64_t batch, bool bandLevels) {
    // Each filter-bank frame takes the weight of the segmentation frame it
    // falls in.
    std::vector<float> frameMap(static_cast<std::size_t>(segmentationFrames * fbankFrames), 0.0f);
    for (std::int64_t frame = 0; frame < fbankFrames; ++frame) {
        const std::int64_t segment = std::min(frame * segmentationFrames / fbankFrames, segmentationFrames - 1);
        frameMap[static_cast<std::size_t>(segment * fbankFrames + frame)] = 1.0f;
    }
    const auto features = graph.reshape(fbank, {batch, fbankBins, fbankFrames});
    // Frames far below the loudest one are silence (digital silence sits
    // near the log floor): they take no weight, so a turn whose activity
    // runs a frame into a pause keeps its statistics.
    const auto level = graph.reduceMean(features, {1}, true);  // [b, 1, 998]
    const auto floor = graph.sub(graph.reduceMax(level, {2}, true), graph.scalar(silenceDrop));
    const auto sounding = graph.reshape(graph.cast(graph.greater(level, floor), f32), {batch, fbankFrames});
    const auto frameWeights =
        graph.mul(graph.matmul(weights, graph.addConstant("frame_map", {segmentationFrames, fbankFrames}, frameMap)),
                  sounding);  // [b, 998]
    const auto total =
        graph.reshape(graph.maximum(graph.reduceSum(frameWeights, {1}, true), graph.scalar(1e-6f)), {batch, 1, 1});
    const auto column = graph.reshape(frameWeights, {batch, fbankFrames, 1});
    const auto mean = graph.div(graph.matmul(features, column), total);  // [b, 80, 1]
    const auto meanSquare = graph.div(graph.matmul(graph.square(features), column), total);
    const auto spread = graph.sqrt(graph.maximum(graph.sub(meanSquare, graph.square(mean)), graph.scalar(1e-6f)));
    // Only how each band moves over time: a constant per band (the level,
    // or the mean a window is re-centred on) leaves the embedding where it
    // is, so one voice gives one embedding whether or not its window holds
    // silence. With `bandLevels` the mean level of the fundamental bands is
    // used instead (see writeWespeaker).
    const std::int64_t bands = bandLevels ? fundamentalBands : voiceBands;
    const auto perBand = bandLevels ? graph.slice(mean, {1}, {0}, {bands})
                                    : graph.slice(graph.log(spread), {1}, {0}, {bands});  // [b, bands, 1]
    // A band a voice's harmonics fill moves with the voice's loudness, a band
    // between or above them moves like noise; the pattern across the bands,
    // less its mean, tells voices of different pitch apart.
    const auto shape = graph.sub(perBand, graph.reduceMean(perBand, {1}, true));
    const auto statistics = graph.reshape(shape, {batch, bands});

    const auto projection = seededProjection(0x5EEDE3B0ull, embeddingDimension, bands);
    return graph.linear(statistics, graph.addConstant("projection", {embeddingDimension, bands}, projection));
}

void DiarizerModelSet::writeWespeaker(const std::filesystem::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription =
        "Per row: the filter bank of the waveform and the speaker embedding of its frames weighted by the mask";
    const auto waveform = graph.addInput("waveform", f32, {chunkedBatch, windowSamples});
    const auto mask = graph.addInput("mask", f32, {chunkedBatch, segmentationFrames});
    const auto fbank = fbankFeatures(graph, graph.reshape(waveform, {chunkedBatch, 1, windowSamples}));
    // This bundle's embedding is the pattern of mean levels across the bands
    // of the voices' fundamentals and first harmonics (below about 540 Hz):
    // which bands a voice lights up stays the same from turn to turn, also
    // where a turn is broken by overlap, while the band movements the
    // offline embedding uses let two voices come out too close for the
    // chunked diarizer's thresholds.
    graph.addOutput("embedding", embeddingOf(graph, fbank, mask, chunkedBatch, true));  // [3, 256]
    graph.writeCompiled(bundle);
}

void DiarizerModelSet::writeSegmentation(const std::filesystem::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription =
        "Powerset speaker activity of three local speakers: silence, a low voice, a higher voice, both";
    const auto audio = graph.addRangeInput("audio", f32, {1, 1, windowSamples},
                                           {MLSizeRange::between(1, maxBatch), MLSizeRange::between(1, 1),
                                            MLSizeRange::between(windowSamples, windowSamples)});
    graph.addOutput(
        "segments",
        powersetScores(graph, audio, static_cast<double>(windowSamples) / static_cast<double>(segmentationFrames)));
    graph.writeCompiled(bundle);
}

void DiarizerModelSet::writeChunkedSegmentation(const std::filesystem::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription =
        "Powerset speaker activity of three local speakers on 270-sample frames: silence, a low voice, a higher "
        "voice, both";
    const auto audio = graph.addInput("audio", f32, {1, 1, windowSamples});
    graph.addOutput("segments", powersetScores(graph, audio, static_cast<double>(chunkedFrameSamples)));
    graph.writeCompiled(bundle);
}

GraphTensor DiarizerModelSet::powersetScores(GraphBuilder& graph, const GraphTensor& audio, double frameSamples) {
    // Analysis window of every frame, centred on the middle of the frame's
    // stretch; the frame grid does not fall on whole samples, so the windows
    // are picked out of the input by index.
    std::vector<std::int32_t> picks(static_cast<std::size_t>(segmentationFrames * segmentationFrameLength));
    for (std::int64_t frame = 0; frame < segmentationFrames; ++frame) {
        // Sample n covers [n, n + 1), so the sample centred on time t is t - 0.5.
        const auto centre = std::lround((static_cast<double>(frame) + 0.5) * frameSamples - 0.5);
        const std::int64_t first =
            std::clamp<std::int64_t>(centre - segmentationFrameLength / 2, 0, windowSamples - segmentationFrameLength);
        for (std::int64_t n = 0; n < segmentationFrameLength; ++n)
            picks[static_cast<std::size_t>(frame * segmentationFrameLength + n)] = static_cast<std::int32_t>(first + n);
    }
    const auto frames =
        graph.gather(audio, graph.addIntConstant("frame_samples", {segmentationFrames, segmentationFrameLength}, picks),
                     2);  // [m, 1, 589, 991]

    std::vector<double> probes;
    std::vector<int> probeBand;
    for (double hz = lowBandFromHz; hz <= lowBandToHz + 1e-9; hz += probeStepHz) {
        probes.push_back(hz);
        probeBand.push_back(0);
    }
    for (double hz = highBandFromHz; hz <= highBandToHz + 1e-9; hz += probeStepHz) {
        probes.push_back(hz);
        probeBand.push_back(1);
    }
    const auto probeCount = static_cast<std::int64_t>(probes.size());
    // Mean probe power of each band, scaled so that a full-scale tone on a
    // probe filling the window has power 1.
    const auto analysisWindow = hann(segmentationFrameLength);
    const double windowGain = std::accumulate(analysisWindow.begin(), analysisWindow.end(), 0.0) / 2.0;
    std::vector<float> bands(static_cast<std::size_t>(probeCount * 2), 0.0f);
    for (std::size_t probe = 0; probe < probes.size(); ++probe) {
        const auto members = std::count(probeBand.begin(), probeBand.end(), probeBand[probe]);
        bands[probe * 2 + static_cast<std::size_t>(probeBand[probe])] =
            static_cast<float>(1.0 / (static_cast<double>(members) * windowGain * windowGain));
    }
    auto [cosines, sines] = windowedTransform(segmentationFrameLength, probes);
    const auto real =
        graph.matmul(frames, graph.addConstant("probe_cos", {segmentationFrameLength, probeCount}, cosines));
    const auto imaginary =
        graph.matmul(frames, graph.addConstant("probe_sin", {segmentationFrameLength, probeCount}, sines));
    const auto power = graph.add(graph.square(real), graph.square(imaginary));
    const auto bandPower = graph.matmul(power, graph.addConstant("bands", {probeCount, 2}, bands));  // [m, 1, 589, 2]

    // A band's voice is present in a frame when it sounds on both sides of
    // the frame's centre: the frames either side see the audio about 17 ms
    // before and after it, and an edge crossing the centre leaves the nearer
    // of them with only a small, fixed share of the other's amplitude
    // (edgeShare). Comparing the two sides of one moment, rather than a
    // level, puts the switch at half coverage however loud the voice is and
    // however its loudness moves. A window's first and last frames stand in
    // for their missing neighbour.
    const auto sides = graph.pad(bandPower, {1, 1, 0, 0}, "replicate");  // [m, 1, 591, 2]
    const auto before = graph.slice(sides, {2}, {0}, {segmentationFrames});
    const auto after = graph.slice(sides, {2}, {2}, {segmentationFrames + 2});
    const auto weaker = graph.log(graph.add(graph.minimum(before, after), graph.scalar(1e-12f)));
    const auto stronger = graph.log(graph.add(graph.maximum(before, after), graph.scalar(1e-12f)));
    // Log-power margins: the weaker side against the edge share of the
    // stronger, the stronger against the silence floor and against the
    // louder band. A band is present when all three are positive; the two
    // bands are scored apart, so both voices at once are two speakers
    // whichever of them is louder.
    const auto share = graph.sub(graph.sub(weaker, stronger),
                                 graph.scalar(static_cast<float>(2.0 * std::log(edgeShare(frameSamples)))));
    const auto audible = graph.sub(stronger, graph.scalar(2.0f * std::log(presenceFloor)));
    const auto loudest = graph.reduceMax(stronger, {3}, true);  // [m, 1, 589, 1]
    const auto distinct = graph.sub(graph.sub(stronger, loudest), graph.scalar(2.0f * std::log(presenceCrossShare)));
    const auto presence = graph.mul(graph.minimum(graph.minimum(share, audible), distinct),
                                    graph.scalar(presenceGain));  // [m, 1, 589, 2]
    const auto low = graph.slice(presence, {3}, {0}, {1});
    const auto high = graph.slice(presence, {3}, {1}, {2});

    const auto nobody = filledLike(graph, low, 0.0f);
    const auto never = filledLike(graph, low, -1000.0f);
    // Classes: nobody, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}; a class scores
    // the presence of its speakers and the absence of the others.
    const auto scores = graph.concat({nobody, low, high, never, graph.add(low, high), never, never}, 3);
    return graph.reshape(graph.logSoftmax(scores, 3), {-1, segmentationFrames, powersetClasses});
}

void DiarizerModelSet::writePldaRho(const std::filesystem::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription = "PLDA projection of speaker embeddings, length-normalised";
    const auto embedding = graph.addRangeInput(
        "embedding", f32, {1, embeddingDimension},
        {MLSizeRange::between(1, maxBatch), MLSizeRange::between(embeddingDimension, embeddingDimension)});
    SeededRandom random(0x91DA0000ull);
    std::vector<float> centre(static_cast<std::size_t>(embeddingDimension));
    for (float& value : centre) value = static_cast<float>(0.01 * random.normal());
    const auto centred = graph.sub(embedding, graph.addConstant("mean", {embeddingDimension}, centre));
    const auto projected =
        graph.linear(centred, graph.addConstant("transform", {rhoDimension, embeddingDimension},
                                                orthonormalRows(rhoDimension, embeddingDimension, 0x91DA0001ull, 1.0)));
    const auto inverseNorm =
        graph.rsqrt(graph.maximum(graph.reduceSum(graph.square(projected), {1}, true), graph.scalar(1e-12f)));
    const auto rho = graph.mul(graph.mul(projected, inverseNorm),
                               graph.scalar(static_cast<float>(rhoLength * std::sqrt(double(rhoDimension)))));
    graph.addOutput("rho", rho);
    graph.writeCompiled(bundle);
}

std::vector<float> DiarizerModelSet::psi() {
    std::vector<float> values(static_cast<std::size_t>(rhoDimension));
    for (std::size_t index = 0; index < values.size(); ++index)
        values[index] = static_cast<float>(2.0 * std::exp(-static_cast<double>(index) / 32.0) + 0.05);
    return values;
}

std::string DiarizerModelSet::base64(const std::vector<unsigned char>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        const unsigned value = (bytes[index] << 16) | (bytes[index + 1] << 8) | bytes[index + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(value >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - index;
    if (rest > 0) {
        const unsigned value = (bytes[index] << 16) | (rest == 2 ? bytes[index + 1] << 8 : 0u);
        text += alphabet[(value >> 18) & 63];
        text += alphabet[(value >> 12) & 63];
        text += rest == 2 ? alphabet[(value >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

void DiarizerModelSet::writePldaParameters(const std::filesystem::path& file) {
    const auto values = psi();
    std::vector<unsigned char> bytes;
    for (const float value : values) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(bits >> shift));
    }
    writeText(file, "{\"tensors\": {\"psi\": {\"data_base64\": \"" + base64(bytes) +
                        "\", \"dtype\": \"float32\", \"shape\": [" + std::to_string(values.size()) + "]}}}\n");
}

std::filesystem::path DiarizerModelSet::write(const std::filesystem::path& modelsRoot) {
    namespace names = sonvex::ModelNames::OfflineDiarizer;
    const std::string folderName = sonvex::folderName(sonvex::Repo::diarizer);
    const auto target = modelsRoot / folderName;
    const auto staging = modelsRoot / (folderName + ".building");
    std::filesystem::remove_all(staging);
    std::filesystem::create_directories(staging);
    writeSegmentation(staging / names::segmentationFile);
    writeFBank(staging / names::fbankFile);
    writeEmbedding(staging / names::embeddingFile);
    writePldaRho(staging / names::pldaRhoFile);
    writePldaParameters(staging / names::pldaParameters);
    writeChunkedSegmentation(staging / sonvex::ModelNames::Diarizer::segmentationFile);
    writeWespeaker(staging / sonvex::ModelNames::Diarizer::embeddingFile);
    writeText(staging / ".sonvexaudio-revision", sonvex::revision(sonvex::Repo::diarizer) + "\n");
    std::filesystem::remove_all(target);
    std::filesystem::rename(staging, target);
    return target;
}

}  // namespace korvane::tools
