#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonvex {

// The segmentation of one analysis window: per frame, the normalised
// log-probability of every model class and the 0/1 activity of the three
// local speakers. Both tables are stored flat, frame after frame.
struct SegmentationChunk {
    int chunkIndex = 0;
    double chunkOffsetSeconds = 0.0;
    double frameDuration = 0.0;
    int numFrames = 0;
    int numClasses = 0;
    int numSpeakers = 3;
    std::vector<float> logProbs;        // numFrames x numClasses
    std::vector<float> speakerWeights;  // numFrames x numSpeakers

    std::span<const float> frameWeights(int frame) const {
        return {speakerWeights.data() + static_cast<std::size_t>(frame) * static_cast<std::size_t>(numSpeakers),
                static_cast<std::size_t>(numSpeakers)};
    }
};

// The segmentation of a whole recording. Window c, frame f covers
// chunkOffsets[c] + f x frameDuration for frameDuration seconds. Per-window
// tables are kept flat (window, frame, value) so that long recordings do not
// pay for millions of small vectors; windows hold `numFrames` frames each,
// except that a run whose batches reported different frame counts keeps
// each window's own count in `windowFrames`.
struct SegmentationOutput {
    std::vector<float> logProbs;        // flat: windows x frames x classes
    std::vector<float> speakerWeights;  // flat: windows x frames x numSpeakers
    int numChunks = 0;
    int numFrames = 0;
    int numSpeakers = 3;
    std::vector<double> chunkOffsets;
    double frameDuration = 0.0;
    int numClasses = 0;
    // Per window: its frame count and where its rows start in the tables.
    std::vector<int> windowFrames;
    std::vector<std::int64_t> windowFrameStart;

    int framesIn(int chunk) const { return windowFrames[static_cast<std::size_t>(chunk)]; }
    // The weights of one frame of one window (numSpeakers values).
    std::span<const float> frameWeights(int chunk, int frame) const {
        const auto row = static_cast<std::size_t>(windowFrameStart[static_cast<std::size_t>(chunk)] + frame);
        return {speakerWeights.data() + row * static_cast<std::size_t>(numSpeakers),
                static_cast<std::size_t>(numSpeakers)};
    }
    std::span<const float> frameLogProbs(int chunk, int frame) const {
        const auto row = static_cast<std::size_t>(windowFrameStart[static_cast<std::size_t>(chunk)] + frame);
        return {logProbs.data() + row * static_cast<std::size_t>(numClasses), static_cast<std::size_t>(numClasses)};
    }
};

}  // namespace sonvex
