#pragma once

#include <span>
#include <vector>

#include "SonvexAudio/Core/Audio/AudioSampleSource.hpp"

namespace sonvex {

/// A sample source over samples held in memory. Never fails.
class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

    const std::vector<float>& samples() const { return samples_; }

    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

private:
    std::vector<float> samples_;
};

/// A sample source over the caller's samples, read in place: the samples
/// must outlive the source and stay unchanged while it is read. Never fails.
class SpanAudioSampleSource final : public AudioSampleSource {
public:
    explicit SpanAudioSampleSource(std::span<const float> samples) : samples_(samples) {}

    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

private:
    std::span<const float> samples_;
};

}  // namespace sonvex
