#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SonvexAudio/Hub/RepositoryDownloader.hpp"

namespace korvane::test {

// The models root that holds the built "speaker-diarization" set.
std::filesystem::path builtDiarizerModelsRoot();

// Copies the built "speaker-diarization" folder into `modelsRoot` (made if
// needed) and returns the copy's path.
std::filesystem::path copyDiarizerModelSet(const std::filesystem::path& modelsRoot);

// A voice-like tone: a harmonic series on `fundamentalHz` with falling
// harmonics, a slow vibrato and a syllable-rate loudness swing, plus a
// little deterministic noise. `amplitude` is the peak of the harmonic sum.
std::vector<float> voiceLikeTone(double fundamentalHz, double seconds, float amplitude = 0.3f, std::uint32_t seed = 1,
                                 int sampleRate = 16000);

// One turn of a two-voice script: [start, end) seconds of the low voice, the
// high voice or both.
struct VoiceTurn {
    double start;
    double end;
    bool lowVoice;
    bool highVoice;
};

// A recording of two voice-like voices whose harmonics never meet: the low
// voice on 110 Hz with its octave (220 Hz), the high voice on 165 Hz with its
// third harmonic (495 Hz), so that neither lends the other a band (110 x 3
// would be 165 x 2). Each voice keeps the vibrato and syllable swing of
// voiceLikeTone; silence elsewhere.
std::vector<float> twoVoiceScript(double seconds, const std::vector<VoiceTurn>& turns, int sampleRate = 16000);

// Stands in for the network: "downloads" a repository by copying the
// missing entries of the built diarizer set, counting its calls.
class CopyingRepositoryDownloader final : public sonvex::RepositoryDownloader {
public:
    void downloadRepo(sonvex::Repo repo, const std::filesystem::path& modelsRoot,
                      const std::optional<std::string>& variant, const sonvex::ModelFileSet& additionalModelNames,
                      const sonvex::DownloadConfig& config, const sonvex::ProgressHandler& progressHandler,
                      std::stop_token stopToken) override;
    std::vector<sonvex::RemoteFile> listTree(const std::string& repo, const std::string& revision,
                                             const std::string& subPath,
                                             const sonvex::DownloadUtils::ListingFilter& shouldInclude,
                                             std::stop_token stopToken) override;

    int downloads() const noexcept { return downloads_.load(); }

private:
    std::atomic<int> downloads_{0};
};

}  // namespace korvane::test
