#include "Tools/DiarizerModels/DiarizerModelSet.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <system_error>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLSizeRange;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr double sampleRate = 16000.0;
constexpr double pi = std::numbers::pi;

// Filter bank: 25 ms frames every 10 ms, a 512-point spectrum, 80 mel bands.
constexpr std::int64_t fbankFrameLength = 400;
constexpr std::int64_t fbankHop = 160;
constexpr std::int64_t spectrumBins = 257;
constexpr double melLowHz = 20.0;
constexpr double melHighHz = 8000.0;

// Segmentation: the frame rate of the published model (589 frames in 10 s:
// 991-sample receptive field every 270 samples), probing 60 ... 400 Hz.
constexpr std::int64_t segmentationFrameLength = 991;
constexpr std::int64_t segmentationHop = 270;
constexpr double probeLowHz = 60.0;
constexpr double probeStepHz = 20.0;
constexpr std::int64_t probeCount = 18;
// Fundamentals below this belong to the first (lower) local speaker.
constexpr double lowVoiceLimitHz = 170.0;
// Mean frame power below which a frame is silence (about -50 dBFS).
constexpr float silencePower = 1e-5f;
// Mean log-mel level below the loudest frame of a window past which a
// filter-bank frame is silence to the embedding model.
constexpr float silenceDrop = 8.0f;

// SplitMix64: a tiny generator whose sequence is the same with every
// standard library, so the weights never depend on the toolchain.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1).
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
    // Standard normal (Box-Muller).
    double normal() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * pi * uniform()); }

private:
    std::uint64_t state_;
};

std::vector<double> hann(std::int64_t length) {
    std::vector<double> window(static_cast<std::size_t>(length));
    for (std::int64_t n = 0; n < length; ++n)
        window[static_cast<std::size_t>(n)] = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(n) / static_cast<double>(length));
    return window;
}

// [length, frequencies] matrices of a windowed cosine and sine transform,
// row n holding window[n] x cos(2 pi f n / rate) for every frequency.
std::pair<std::vector<float>, std::vector<float>> windowedTransform(std::int64_t length,
                                                                     const std::vector<double>& frequencies) {
    const auto window = hann(length);
    const std::size_t columns = frequencies.size();
    std::vector<float> cosines(static_cast<std::size_t>(length) * columns);
    std::vector<float> sines(cosines.size());
    for (std::int64_t n = 0; n < length; ++n) {
        for (std::size_t column = 0; column < columns; ++column) {
            const double phase = 2.0 * pi * frequencies[column] * static_cast<double>(n) / sampleRate;
            const std::size_t at = static_cast<std::size_t>(n) * columns + column;
            cosines[at] = static_cast<float>(window[static_cast<std::size_t>(n)] * std::cos(phase));
            sines[at] = static_cast<float>(window[static_cast<std::size_t>(n)] * std::sin(phase));
        }
    }
    return {std::move(cosines), std::move(sines)};
}

double hzToMel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// [spectrumBins, fbankBins] triangular filters, evenly spaced in mel.
std::vector<float> melFilters() {
    const double lowMel = hzToMel(melLowHz);
    const double highMel = hzToMel(melHighHz);
    const auto bands = DiarizerModelSet::fbankBins;
    std::vector<float> filters(static_cast<std::size_t>(spectrumBins * bands), 0.0f);
    for (std::int64_t band = 0; band < bands; ++band) {
        const double left = lowMel + (highMel - lowMel) * static_cast<double>(band) / static_cast<double>(bands + 1);
        const double centre = lowMel + (highMel - lowMel) * static_cast<double>(band + 1) / static_cast<double>(bands + 1);
        const double right = lowMel + (highMel - lowMel) * static_cast<double>(band + 2) / static_cast<double>(bands + 1);
        for (std::int64_t bin = 0; bin < spectrumBins; ++bin) {
            const double mel = hzToMel(static_cast<double>(bin) * sampleRate / 512.0);
            double weight = 0.0;
            if (mel > left && mel <= centre) weight = (mel - left) / (centre - left);
            else if (mel > centre && mel < right) weight = (right - mel) / (right - centre);
            filters[static_cast<std::size_t>(bin * bands + band)] = static_cast<float>(weight);
        }
    }
    return filters;
}

// Rows of a random matrix made orthonormal (Gram-Schmidt), then scaled.
std::vector<float> orthonormalRows(std::int64_t rows, std::int64_t columns, std::uint64_t seed, double scale) {
    Random random(seed);
    std::vector<std::vector<double>> basis;
    std::vector<float> matrix;
    matrix.reserve(static_cast<std::size_t>(rows * columns));
    while (static_cast<std::int64_t>(basis.size()) < rows) {
        std::vector<double> row(static_cast<std::size_t>(columns));
        for (double& value : row) value = random.normal();
        for (const auto& previous : basis) {
            double dot = 0.0;
            for (std::size_t k = 0; k < row.size(); ++k) dot += row[k] * previous[k];
            for (std::size_t k = 0; k < row.size(); ++k) row[k] -= dot * previous[k];
        }
        double norm = 0.0;
        for (const double value : row) norm += value * value;
        norm = std::sqrt(norm);
        if (norm < 1e-6) continue;
        for (double& value : row) value /= norm;
        for (const double value : row) matrix.push_back(static_cast<float>(value * scale));
        basis.push_back(std::move(row));
    }
    return matrix;
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << text;
    stream.close();
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

// Log of the relative spread of each band's power for white noise (each
// spectrum bin's power spreads as much as its mean, and a band sums its bins
// with the filter's weights), less its mean over the bands.
std::vector<float> noiseSpreadShape() {
    const auto filters = melFilters();
    const auto bands = DiarizerModelSet::fbankBins;
    std::vector<double> logs(static_cast<std::size_t>(bands), 0.0);
    double meanLog = 0.0;
    for (std::int64_t band = 0; band < bands; ++band) {
        double sum = 0.0, squares = 0.0;
        for (std::int64_t bin = 0; bin < spectrumBins; ++bin) {
            const double weight = filters[static_cast<std::size_t>(bin * bands + band)];
            sum += weight;
            squares += weight * weight;
        }
        const double value = sum > 0.0 ? 0.5 * std::log(std::max(squares, 1e-12)) - std::log(sum) : 0.0;
        logs[static_cast<std::size_t>(band)] = value;
        meanLog += value / static_cast<double>(bands);
    }
    std::vector<float> shape(logs.size());
    for (std::size_t band = 0; band < logs.size(); ++band) shape[band] = static_cast<float>(logs[band] - meanLog);
    return shape;
}

GraphTensor filledLike(GraphBuilder& graph, const GraphTensor& like, float value) {
    return graph.add(graph.mul(like, graph.scalar(0.0f)), graph.scalar(value));
}

} // namespace

void DiarizerModelSet::writeFBank(const std::filesystem::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription = "Log-mel filter-bank energies, 80 bands, 25 ms frames every 10 ms";
    const auto audio = graph.addInput("audio", f32, {1, 1, windowSamples});
    const auto frames = graph.frame(audio, fbankFrameLength, fbankHop); // [1, 1, 998, 400]
    const auto centred = graph.sub(frames, graph.reduceMean(frames, {3}, true));

    std::vector<double> frequencies(static_cast<std::size_t>(spectrumBins));
    for (std::int64_t bin = 0; bin < spectrumBins; ++bin)
        frequencies[static_cast<std::size_t>(bin)] = static_cast<double>(bin) * sampleRate / 512.0;
    auto [cosines, sines] = windowedTransform(fbankFrameLength, frequencies);
    const auto real = graph.matmul(centred, graph.addConstant("dft_cos", {fbankFrameLength, spectrumBins}, cosines));
    const auto imaginary = graph.matmul(centred, graph.addConstant("dft_sin", {fbankFrameLength, spectrumBins}, sines));
    const auto power = graph.add(graph.square(real), graph.square(imaginary));
    const auto mel = graph.matmul(power, graph.addConstant("mel_filters", {spectrumBins, fbankBins}, melFilters()));
    const auto logMel = graph.log(graph.maximum(mel, graph.scalar(1e-10f)));
    graph.addOutput("fbank_features", graph.transpose(logMel, {0, 1, 3, 2})); // [1, 1, 80, 998]
    graph.writeCompiled(bundle);
}

void DiarizerModelSet::writeEmbedding(const std::filesystem::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription =
        "Weighted band-movement statistics of the sounding frames projected to a 256-value speaker embedding";
    const auto fbank = graph.addInput("fbank_features", f32, {1, 1, fbankBins, fbankFrames});
    const auto weights = graph.addInput("weights", f32, {1, segmentationFrames});

    // Each filter-bank frame takes the weight of the segmentation frame it
    // falls in.
    std::vector<float> frameMap(static_cast<std::size_t>(segmentationFrames * fbankFrames), 0.0f);
    for (std::int64_t frame = 0; frame < fbankFrames; ++frame) {
        const std::int64_t segment = std::min(frame * segmentationFrames / fbankFrames, segmentationFrames - 1);
        frameMap[static_cast<std::size_t>(segment * fbankFrames + frame)] = 1.0f;
    }
    const auto features = graph.reshape(fbank, {1, fbankBins, fbankFrames});
    // Frames far below the loudest one are silence (digital silence sits
    // near the log floor): they take no weight, so a turn whose activity
    // runs a frame into a pause keeps its statistics.
    const auto level = graph.reduceMean(features, {1}, true); // [1, 1, 998]
    const auto floor = graph.sub(graph.reduceMax(level, {2}, true), graph.scalar(silenceDrop));
    const auto sounding = graph.reshape(graph.cast(graph.greater(level, floor), f32), {1, fbankFrames});
    const auto frameWeights = graph.mul(
        graph.matmul(weights, graph.addConstant("frame_map", {segmentationFrames, fbankFrames}, frameMap)),
        sounding); // [1, 998]
    const auto total = graph.maximum(graph.reduceSum(frameWeights, {1}, true), graph.scalar(1e-6f)); // [1, 1]
    const auto mean = graph.div(graph.matmul(features, frameWeights, false, true), total);          // [1, 80, 1]
    const auto meanSquare = graph.div(graph.matmul(graph.square(features), frameWeights, false, true), total);
    const auto spread = graph.sqrt(graph.maximum(graph.sub(meanSquare, graph.square(mean)), graph.scalar(1e-6f)));
    // Only how each band moves over time: a constant per band (the level,
    // or the mean a window is re-centred on) leaves the embedding where it
    // is, so one voice gives one embedding whether or not its window holds
    // silence.
    const auto logSpread = graph.log(spread);
    // Every band of plain noise moves by an amount set by its width alone;
    // taking that pattern away leaves what the voice itself does, so two
    // voices do not share the bands where neither has a harmonic.
    const auto shape = graph.sub(graph.sub(logSpread, graph.reduceMean(logSpread, {1}, true)),
                                 graph.addConstant("noise_spread", {1, fbankBins, 1}, noiseSpreadShape()));
    const auto statistics = graph.reshape(shape, {1, fbankBins});

    Random random(0x5EEDE3B0ull);
    std::vector<float> projection(static_cast<std::size_t>(embeddingDimension * fbankBins));
    const double scale = 1.0 / std::sqrt(static_cast<double>(embeddingDimension));
    for (float& value : projection) value = static_cast<float>(random.normal() * scale);
    graph.addOutput("embedding", graph.linear(statistics, graph.addConstant("projection", {embeddingDimension, fbankBins},
                                                                              projection)));
    graph.writeCompiled(bundle);
}

void DiarizerModelSet::writeSegmentation(const std::filesystem::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription =
        "Powerset speaker activity of three local speakers: silence, a low voice, a higher voice, both";
    const auto audio = graph.addRangeInput(
        "audio", f32, {1, 1, windowSamples},
        {MLSizeRange::between(1, maxBatch), MLSizeRange::between(1, 1), MLSizeRange::between(windowSamples, windowSamples)});
    const auto frames = graph.frame(audio, segmentationFrameLength, segmentationHop); // [m, 1, 589, 991]

    std::vector<double> probes(static_cast<std::size_t>(probeCount));
    std::vector<float> bands(static_cast<std::size_t>(probeCount * 2), 0.0f);
    for (std::int64_t probe = 0; probe < probeCount; ++probe) {
        const double hz = probeLowHz + probeStepHz * static_cast<double>(probe);
        probes[static_cast<std::size_t>(probe)] = hz;
        bands[static_cast<std::size_t>(probe * 2 + (hz < lowVoiceLimitHz ? 0 : 1))] = 1.0f;
    }
    auto [cosines, sines] = windowedTransform(segmentationFrameLength, probes);
    const auto real = graph.matmul(frames, graph.addConstant("probe_cos", {segmentationFrameLength, probeCount}, cosines));
    const auto imaginary =
        graph.matmul(frames, graph.addConstant("probe_sin", {segmentationFrameLength, probeCount}, sines));
    const auto power = graph.add(graph.square(real), graph.square(imaginary));
    const auto bandPower = graph.matmul(power, graph.addConstant("bands", {probeCount, 2}, bands)); // [m, 1, 589, 2]
    const auto low = graph.log(graph.add(graph.slice(bandPower, {3}, {0}, {1}), graph.scalar(1e-6f)));
    const auto high = graph.log(graph.add(graph.slice(bandPower, {3}, {1}, {2}), graph.scalar(1e-6f)));
    const auto level = graph.log(graph.add(graph.reduceMean(graph.square(frames), {3}, true), graph.scalar(1e-10f)));
    const auto balance = graph.sub(low, high);

    const auto silence = graph.mul(graph.sub(graph.scalar(std::log(silencePower)), level), graph.scalar(3.0f));
    const auto first = graph.mul(balance, graph.scalar(2.0f));
    const auto second = graph.mul(balance, graph.scalar(-2.0f));
    const auto both = graph.sub(graph.scalar(1.5f), graph.mul(graph.abs(balance), graph.scalar(2.0f)));
    const auto never = filledLike(graph, level, -8.0f);
    // Classes: nobody, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}.
    const auto scores = graph.concat({silence, first, second, never, both, never, never}, 3);
    graph.addOutput("segments", graph.reshape(graph.logSoftmax(scores, 3), {-1, segmentationFrames, powersetClasses}));
    graph.writeCompiled(bundle);
}

void DiarizerModelSet::writePldaRho(const std::filesystem::path& bundle) {
    GraphBuilder graph;
    graph.metadata().shortDescription = "PLDA projection of speaker embeddings, length-normalised";
    const auto embedding = graph.addRangeInput("embedding", f32, {1, embeddingDimension},
                                               {MLSizeRange::between(1, maxBatch),
                                                MLSizeRange::between(embeddingDimension, embeddingDimension)});
    Random random(0x91DA0000ull);
    std::vector<float> centre(static_cast<std::size_t>(embeddingDimension));
    for (float& value : centre) value = static_cast<float>(0.01 * random.normal());
    const auto centred = graph.sub(embedding, graph.addConstant("mean", {embeddingDimension}, centre));
    const auto projected = graph.linear(
        centred, graph.addConstant("transform", {rhoDimension, embeddingDimension},
                                   orthonormalRows(rhoDimension, embeddingDimension, 0x91DA0001ull, 1.0)));
    const auto inverseNorm = graph.rsqrt(graph.maximum(graph.reduceSum(graph.square(projected), {1}, true),
                                                      graph.scalar(1e-12f)));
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
    writeText(staging / ".sonvexaudio-revision", sonvex::revision(sonvex::Repo::diarizer) + "\n");
    std::filesystem::remove_all(target);
    std::filesystem::rename(staging, target);
    return target;
}

} // namespace korvane::tools
