/*
 * Numeric helpers for building test-model weights and writing model folders. SeededRandom gives
 * reproducible uniform and normal draws. orthonormalRows turns the normal draws into seeded
 * projection matrices. hann feeds windowedTransform, which builds per-frequency cosine and sine
 * matrices. MelBank's filters combine binFrequencies with the triangular weight of each band.
 * writeText and writeStagedFolder put results on disk, the latter through a sibling ".building"
 * folder.
 */
#include "Tools/ModelWeights/ModelWeights.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace korvane::tools {

namespace {
constexpr double pi = std::numbers::pi;
}

std::uint64_t SeededRandom::next() {
    // Each call advances the state by a fixed increment, then mixes it with xor-shift and multiply
    // steps. The same seed always repeats the same sequence.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits and adds 0.5, so results lie strictly inside (0, 1). A result is never 0,
// which keeps the log in normal finite.
double SeededRandom::uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }

// Box–Muller: each call spends two uniform draws on one standard normal value.
double SeededRandom::normal() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * pi * uniform()); }

std::vector<double> hann(std::int64_t length) {
    std::vector<double> window(static_cast<std::size_t>(length));
    // Periodic form dividing by length, not length − 1: length 4 gives 0, 0.5, 1, 0.5. Length 0
    // gives an empty window.
    for (std::int64_t n = 0; n < length; ++n)
        window[static_cast<std::size_t>(n)] =
            0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(n) / static_cast<double>(length));
    return window;
}

std::pair<std::vector<float>, std::vector<float>> windowedTransform(std::int64_t length,
                                                                    const std::vector<double>& frequencies,
                                                                    double sampleRate) {
    const auto window = hann(length);
    const std::size_t columns = frequencies.size();
    // Both matrices are row-major [length, columns] at n·columns + column. A frame times each
    // gives, per frequency, two sums whose squares add to that frequency's windowed power. The
    // frequencies need not fall on spectrum bins.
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

// Example: 700 Hz maps to 1127·ln 2 ≈ 781.2 mel; melToHz is the exact inverse.
double hzToMel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double melToHz(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

double MelBank::centreHz(std::int64_t band) const {
    const double lowMel = hzToMel(lowHz);
    const double highMel = hzToMel(highHz);
    // bands + 2 points lie evenly in mel from lowHz to highHz; band b is centred on point b + 1.
    // With one band, the centre sits midway in mel.
    return melToHz(lowMel + (highMel - lowMel) * static_cast<double>(band + 1) / static_cast<double>(bands + 1));
}

double MelBank::weight(std::int64_t band, double hz) const {
    const double lowMel = hzToMel(lowHz);
    const double highMel = hzToMel(highHz);
    const double left = lowMel + (highMel - lowMel) * static_cast<double>(band) / static_cast<double>(bands + 1);
    const double centre = lowMel + (highMel - lowMel) * static_cast<double>(band + 1) / static_cast<double>(bands + 1);
    const double right = lowMel + (highMel - lowMel) * static_cast<double>(band + 2) / static_cast<double>(bands + 1);
    const double mel = hzToMel(hz);
    // The left edge is excluded and the centre included, so the weight is exactly 1 at the centre
    // and 0 at or beyond either edge.
    if (mel > left && mel <= centre) return (mel - left) / (centre - left);
    if (mel > centre && mel < right) return (right - mel) / (right - centre);
    return 0.0;
}

std::vector<double> MelBank::binFrequencies() const {
    std::vector<double> frequencies(static_cast<std::size_t>(bins()));
    // Bin k sits at k·sampleRate/fftSize: with 16000 and 512, bin 3 is 93.75 Hz.
    for (std::int64_t bin = 0; bin < bins(); ++bin)
        frequencies[static_cast<std::size_t>(bin)] =
            static_cast<double>(bin) * sampleRate / static_cast<double>(fftSize);
    return frequencies;
}

std::vector<float> MelBank::filters() const {
    const auto frequencies = binFrequencies();
    // Laid out [bins, bands] row-major, so a power row [1, bins] times this matrix gives [1,
    // bands].
    std::vector<float> matrix(static_cast<std::size_t>(bins() * bands), 0.0f);
    for (std::int64_t band = 0; band < bands; ++band) {
        for (std::int64_t bin = 0; bin < bins(); ++bin)
            matrix[static_cast<std::size_t>(bin * bands + band)] =
                static_cast<float>(weight(band, frequencies[static_cast<std::size_t>(bin)]));
    }
    return matrix;
}

std::vector<float> orthonormalRows(std::int64_t rows, std::int64_t columns, std::uint64_t seed, double scale) {
    // No more than columns mutually orthogonal rows can exist.
    if (rows > columns) throw std::invalid_argument("orthonormalRows: more rows than columns");
    SeededRandom random(seed);
    std::vector<std::vector<double>> basis;
    std::vector<float> matrix;
    matrix.reserve(static_cast<std::size_t>(rows * columns));
    while (static_cast<std::int64_t>(basis.size()) < rows) {
        std::vector<double> row(static_cast<std::size_t>(columns));
        for (double& value : row) value = random.normal();
        // The new row loses its component along each earlier unit row in turn, leaving it
        // orthogonal to all of them.
        for (const auto& previous : basis) {
            double dot = 0.0;
            for (std::size_t k = 0; k < row.size(); ++k) dot += row[k] * previous[k];
            for (std::size_t k = 0; k < row.size(); ++k) row[k] -= dot * previous[k];
        }
        double norm = 0.0;
        for (const double value : row) norm += value * value;
        norm = std::sqrt(norm);
        // A near-zero norm means the draw lay almost inside the earlier rows' span. It is
        // discarded and redrawn rather than divided by a tiny value.
        if (norm < 1e-6) continue;
        for (double& value : row) value /= norm;
        // scale applies after normalising, so each row has length |scale|.
        for (const double value : row) matrix.push_back(static_cast<float>(value * scale));
        basis.push_back(std::move(row));
    }
    return matrix;
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    // Binary mode writes the text byte for byte; trunc replaces any earlier content.
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << text;
    stream.close();
    // Testing after close catches a failed open, write or flush alike.
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

std::filesystem::path writeStagedFolder(const std::filesystem::path& target,
                                        const std::function<void(const std::filesystem::path&)>& fill) {
    const auto staging = target.parent_path() / (target.filename().string() + ".building");
    std::filesystem::remove_all(staging);
    std::filesystem::create_directories(staging);
    // If fill throws, the exception leaves here with target untouched. The staging folder stays
    // behind until the next call removes it.
    fill(staging);
    std::filesystem::remove_all(target);
    std::filesystem::rename(staging, target);
    return target;
}

}  // namespace korvane::tools
