// Whole-recording diarization of samples, a sample source or a file.
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Core/Audio/AudioSourceFactory.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"

namespace sonvex {

// Owned samples: prepare them, then cluster the prepared record.
DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progressCallback,
                                                  std::stop_token stopToken) {
    const auto prepared = prepare(std::move(audio), progressCallback, std::move(stopToken));
    return cluster(prepared);
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback, std::stop_token stopToken) {
    // The caller keeps the source alive for the call; the prepared record
    // only borrows it.
    const std::shared_ptr<const AudioSampleSource> borrowed(&audioSource, [](const AudioSampleSource*) {});
    const auto prepared = prepare(borrowed, audioLoadingSeconds, progressCallback, std::move(stopToken));
    return cluster(prepared);
}

// Decodes the file into a disk-backed source at the segmentation sample rate. The source is
// cleaned up on success and again before any exception is rethrown, so no exit from prepare or
// cluster skips cleanup.
DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& file,
                                                  const ProgressCallback& progressCallback, std::stop_token stopToken) {
    const AudioSourceFactory factory;
    auto made =
        factory.makeDiskBackedSource(file, config_.segmentation.sampleRate, AudioConverter::ResamplerQuality::balanced);
    // A shared pointer is needed because the prepared record holds the source for clustering.
    const auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(made.source));
    try {
        const auto prepared = prepare(source, made.loadDuration, progressCallback, std::move(stopToken));
        auto result = cluster(prepared);
        source->cleanup();
        return result;
    } catch (...) {
        source->cleanup();
        throw;
    }
}

}  // namespace sonvex
