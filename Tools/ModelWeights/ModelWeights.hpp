#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::tools {

// SplitMix64: a tiny generator whose sequence is the same with every
// standard library, so the weights never depend on the toolchain.
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform in (0, 1).
    double uniform();
    // Standard normal (Box-Muller).
    double normal();

private:
    std::uint64_t state_;
};

// Periodic Hann window of `length` samples.
std::vector<double> hann(std::int64_t length);

// [length, frequencies] matrices of a Hann-windowed cosine and sine
// transform: row n holds window[n] x cos(2 pi f n / rate) for every frequency.
std::pair<std::vector<float>, std::vector<float>> windowedTransform(std::int64_t length,
                                                                    const std::vector<double>& frequencies,
                                                                    double sampleRate = 16000.0);

// The mel scale of the filter banks: 1127 ln(1 + f / 700).
double hzToMel(double hz);
double melToHz(double mel);

// Triangular mel filters, evenly spaced in mel between lowHz and highHz, over
// the bins of a `fftSize`-point spectrum (fftSize / 2 + 1 bins):
// [bins, bands], row-major.
struct MelBank {
    std::int64_t bands = 80;
    std::int64_t fftSize = 512;
    double sampleRate = 16000.0;
    double lowHz = 20.0;
    double highHz = 8000.0;

    std::int64_t bins() const { return fftSize / 2 + 1; }
    // The frequency at which band `band` peaks.
    double centreHz(std::int64_t band) const;
    // Weight of band `band` at frequency `hz` (0 outside its triangle).
    double weight(std::int64_t band, double hz) const;
    std::vector<float> filters() const;
    // The bin frequencies, bin k at k x rate / fftSize.
    std::vector<double> binFrequencies() const;
};

// Rows of a random matrix made orthonormal (Gram-Schmidt), then scaled:
// [rows, columns], row-major; rows must not exceed columns.
std::vector<float> orthonormalRows(std::int64_t rows, std::int64_t columns, std::uint64_t seed, double scale);

// Writes `text` to `file`, replacing it; throws std::runtime_error naming the
// file when it cannot.
void writeText(const std::filesystem::path& file, const std::string& text);

// Builds a model folder in "<target>.building" beside `target` (`fill` writes
// into the folder it is given) and then puts it in place of `target` whole,
// so a reader never finds half a set. Returns `target`.
std::filesystem::path writeStagedFolder(const std::filesystem::path& target,
                                        const std::function<void(const std::filesystem::path&)>& fill);

}  // namespace korvane::tools
