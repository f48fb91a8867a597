/*
 * Checks fixed ASR geometry and text helpers: one encoder frame spans 1280 samples, model input is
 * capped at 15 s of samples, encoder frame counts round up and minimum sample counts truncate. The
 * token helpers recognise punctuation after stripping one leading marker or space, and turn each
 * word-boundary marker into a space.
 */
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace sonvex {
namespace {

TEST(ASRConstants, GeometryAgreesWithItself) {
    EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, 1280);
    EXPECT_EQ(ASRConstants::maxModelSamples, ASRConstants::sampleRate * 15);
    EXPECT_DOUBLE_EQ(ASRConstants::secondsPerEncoderFrame,
                     double(ASRConstants::samplesPerEncoderFrame) / ASRConstants::sampleRate);
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\u2581");
    // The marker is a single code point stored as three UTF-8 bytes.
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary.size(), 3u);
}

TEST(ASRConstants, EncoderFramesRoundUp) {
    // Ceiling division by 1280: 1281 samples need 2 frames, 240000 / 1280 = 187.5 becomes 188, and
    // 0 stays 0.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0},    {1, 1},        {1280, 1},
                                                           {1281, 2}, {240000, 188}, {2560, 2}};
    for (auto [samples, frames] : cases) EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
}

TEST(ASRConstants, MinimumRequiredSamplesTruncates) {
    // 0.3 s of samples, truncated: 11025 × 0.3 = 3307.5 gives 3307.
    const std::pair<int, std::int64_t> cases[] = {{16000, 4800}, {48000, 14400}, {11025, 3307}, {0, 0}};
    for (auto [rate, samples] : cases) EXPECT_EQ(ASRConstants::minimumRequiredSamples(rate), samples) << rate;
}

TEST(ASRConstants, PunctuationTokenIdsStripAtMostOneLeadingMarker) {
    // Single-mark entries 1, 7 and 9 count, as do marks after one marker or space (2, 3, 8). Two
    // markers (4), a lone marker (5), "..." (6), two spaces (11), a trailing marker (12) and the
    // comma (13) do not.
    const std::unordered_map<int, std::string> vocabulary = {
        {1, "?"},    {2, "\u2581."},  {3, " !"},           {4, "\u2581\u2581."}, {5, "\u2581"},
        {6, "..."},  {7, "\u3002"},   {8, "\u2581\uFF1F"}, {9, "\uFF01"},        {10, "the"},
        {11, "  ."}, {12, ".\u2581"}, {13, ","},
    };
    const std::unordered_set<int> expected = {1, 2, 3, 7, 8, 9};
    EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), expected);
    EXPECT_TRUE(ASRConstants::punctuationTokenIds({}).empty());
}

TEST(ASRConstants, WordMarkersBecomeSingleSpaces) {
    // Each marker becomes one space, so two in a row become two spaces; all other text is
    // untouched.
    EXPECT_EQ(ASRConstants::spacingWordMarkers("\u2581Hello\u2581\u2581wor ld\u2581"), " Hello  wor ld ");
    EXPECT_EQ(ASRConstants::spacingWordMarkers(""), "");
    EXPECT_EQ(ASRConstants::spacingWordMarkers("plain"), "plain");
    // Only the whole three-byte marker counts.
    EXPECT_EQ(ASRConstants::spacingWordMarkers("\xE2\x96"), "\xE2\x96");
}

}  // namespace
}  // namespace sonvex
