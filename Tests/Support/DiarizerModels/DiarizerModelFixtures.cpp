/*
 * Builds test material for the diarizer: copies of the built diarizer model folder, synthetic
 * voice-like audio, and a downloader that fills a models root from the built set instead of the
 * network. Both audio generators share one recipe: a phase accumulated from a frequency with a 5
 * Hz, 2 % vibrato, a 4 Hz loudness swing between 0.4 and 1.0, and small noise from a 32-bit linear
 * congruential generator. CopyingRepositoryDownloader counts each downloadRepo call in an atomic,
 * so tests can check how often the hub asked for a download.
 */
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"

#include <cmath>
#include <numbers>

#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"

namespace korvane::test {

std::filesystem::path builtDiarizerModelsRoot() { return KORVANE_DIARIZER_MODELS_ROOT; }

std::filesystem::path copyDiarizerModelSet(const std::filesystem::path& modelsRoot) {
    const std::string folder = sonvex::folderName(sonvex::Repo::diarizer);
    std::filesystem::create_directories(modelsRoot);
    // overwrite_existing with recursive lets a second call over an earlier copy replace its files
    // rather than fail.
    std::filesystem::copy(builtDiarizerModelsRoot() / folder, modelsRoot / folder,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    return modelsRoot / folder;
}

std::vector<float> voiceLikeTone(double fundamentalHz, double seconds, float amplitude, std::uint32_t seed,
                                 int sampleRate) {
    // The count truncates, so 1.5 s at 16000 Hz gives 24000 samples.
    const auto count = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> samples(count);
    constexpr double pi = std::numbers::pi;
    // The seed is scrambled by a multiply so nearby seeds start the generator far apart; seed 0
    // still gives a starting state of 1.
    std::uint32_t state = seed * 2654435761u + 1u;
    double phase = 0.0;
    double harmonicSum = 0.0;
    // harmonicSum is 1 + 1/2 + … + 1/8, about 2.718; dividing the series by it keeps its largest
    // possible value at 1, so `amplitude` bounds the tone's peak.
    for (int harmonic = 1; harmonic <= 8; ++harmonic) harmonicSum += 1.0 / harmonic;
    for (std::size_t index = 0; index < count; ++index) {
        const double time = static_cast<double>(index) / sampleRate;
        // 5 Hz vibrato of 2 % and a 4 Hz syllable swing between 40 % and 100 %.
        const double frequency = fundamentalHz * (1.0 + 0.02 * std::sin(2.0 * pi * 5.0 * time));
        // The phase is accumulated step by step rather than computed as 2π·f·t, so the changing
        // vibrato frequency never makes the waveform jump.
        phase += 2.0 * pi * frequency / sampleRate;
        double value = 0.0;
        for (int harmonic = 1; harmonic <= 8; ++harmonic) value += std::sin(harmonic * phase) / harmonic;
        const double loudness = 0.7 + 0.3 * std::sin(2.0 * pi * 4.0 * time);
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state over 2^24 give a value in [0, 1); centring and scaling by
        // 0.01 yields noise in [-0.005, 0.005).
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.01;
        samples[index] = static_cast<float>(amplitude * (value / harmonicSum) * loudness + noise);
    }
    return samples;
}

std::vector<float> twoVoiceScript(double seconds, const std::vector<VoiceTurn>& turns, int sampleRate) {
    constexpr double pi = std::numbers::pi;
    const auto count = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> samples(count, 0.0f);
    struct Voice {
        double fundamentalHz;
        int upperHarmonic;
        double amplitude;
        // A pointer to member picks which VoiceTurn flag enables this voice, so one loop body
        // serves both voices.
        bool VoiceTurn::*flag;
    };
    for (const Voice voice :
         {Voice{110.0, 2, 0.3, &VoiceTurn::lowVoice}, Voice{165.0, 3, 0.25, &VoiceTurn::highVoice}}) {
        // Each voice keeps its own phase, and it advances even while the voice is silent, so a
        // voice that resumes carries on its waveform without a jump.
        double phase = 0.0;
        for (std::size_t index = 0; index < count; ++index) {
            const double time = static_cast<double>(index) / sampleRate;
            const double frequency = voice.fundamentalHz * (1.0 + 0.02 * std::sin(2.0 * pi * 5.0 * time));
            phase += 2.0 * pi * frequency / sampleRate;
            bool speaking = false;
            for (const VoiceTurn& turn : turns)
                if (turn.*voice.flag && time >= turn.start && time < turn.end) speaking = true;
            if (!speaking) continue;
            const double loudness = 0.7 + 0.3 * std::sin(2.0 * pi * 4.0 * time);
            const double value = std::sin(phase) + 0.5 * std::sin(voice.upperHarmonic * phase);
            // sin + 0.5·sin peaks at no more than 1.5, so dividing by 1.5 keeps each voice within
            // its amplitude; where both voices speak, the sum can reach 0.55.
            samples[index] += static_cast<float>(voice.amplitude * loudness * value / 1.5);
        }
    }
    // A little deterministic noise everywhere, as a room would have.
    std::uint32_t state = 12345u;
    for (float& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample += static_cast<float>((static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.01);
    }
    return samples;
}

void CopyingRepositoryDownloader::downloadRepo(sonvex::Repo repo, const std::filesystem::path& modelsRoot,
                                               const std::optional<std::string>& variant,
                                               const sonvex::ModelFileSet& additionalModelNames,
                                               const sonvex::DownloadConfig&, const sonvex::ProgressHandler&,
                                               std::stop_token) {
    // The call is counted before any copying, so a download that later throws still counts.
    ++downloads_;
    const std::string folder = sonvex::folderName(repo);
    const auto source = builtDiarizerModelsRoot() / folder;
    const auto target = modelsRoot / folder;
    std::filesystem::create_directories(target);
    // The revision marker is copied first; copy_file throws if the built set lacks it.
    std::filesystem::copy_file(source / ".sonvexaudio-revision", target / ".sonvexaudio-revision",
                               std::filesystem::copy_options::overwrite_existing);
    sonvex::ModelFileSet wanted =
        sonvex::ModelNames::requiredModels(repo, variant ? std::optional<std::string_view>(*variant) : std::nullopt);
    wanted.insert(additionalModelNames.begin(), additionalModelNames.end());
    for (const std::string& name : wanted) {
        // A missing entry throws before anything in the target is touched for that name.
        if (!std::filesystem::exists(source / name)) throw sonvex::DownloadError::modelNotFound(name);
        // The old entry, file or folder, is removed whole first, because a plain recursive copy
        // over an existing file would fail.
        std::filesystem::remove_all(target / name);
        std::filesystem::copy(source / name, target / name, std::filesystem::copy_options::recursive);
    }
}

std::vector<sonvex::RemoteFile> CopyingRepositoryDownloader::listTree(const std::string&, const std::string&,
                                                                      const std::string&,
                                                                      const sonvex::DownloadUtils::ListingFilter&,
                                                                      std::stop_token) {
    // The listing is always empty, whatever is asked.
    return {};
}

}  // namespace korvane::test
