#pragma once

#include <cstdint>
#include <string_view>

namespace sonvex {

// The fixed geometry of the Nemotron 3.5 Zaruzuvozu Dare recogniser: its mel
// front end, the 48 s encoder window moved in 40 s steps with 4 s of context
// on each side, the 600-frame CTC-head window moved in 500-frame steps, and
// the speaker search of the attributed transcription.
namespace NemotronTranscribeLiteConfig {
inline constexpr int sampleRate = 16000;
inline constexpr int hopLength = 160;
inline constexpr int nFFT = 512;
inline constexpr int winLength = 400;
inline constexpr int nMels = 128;
// Mel frames per encoder frame.
inline constexpr std::int64_t stack = 8;
inline constexpr std::int64_t coreMelFrames = 4000;
inline constexpr std::int64_t contextMelFrames = 400;
inline constexpr std::int64_t windowMelFrames = 4800;
inline constexpr std::int64_t coreEncoderFrames = 500;
inline constexpr std::int64_t contextEncoderFrames = 50;
inline constexpr std::int64_t windowEncoderFrames = 600;
inline constexpr std::int64_t encoderChannels = 1280;
inline constexpr double encoderFrameSeconds = 0.08;
// Two CTC steps per encoder frame.
inline constexpr double ctcFrameSeconds = 0.04;
// The CTC blank; equal to the vocabulary size.
inline constexpr std::int32_t blankId = 23862;
inline constexpr std::string_view wordStart = "\u2581";
inline constexpr float speakerActivityThreshold = 0.5f;
// Fewest active encoder frames (2 s) with which a speaker stays in the output.
inline constexpr std::int64_t minSpeakerFrames = 25;
// Encoder frames searched on each side of a word for a speaker.
inline constexpr std::int64_t speakerSearchFrames = 12;
// The shortest input: two mel frames.
inline constexpr std::int64_t minimumSamples = 320;
// Counts of the two mel tables.
inline constexpr std::int64_t melWindowCount = winLength;
inline constexpr std::int64_t melFilterbankCount = std::int64_t{nMels} * (nFFT / 2 + 1);
// Speaker slots of the diarizer whose output is attributed.
inline constexpr std::int64_t numSpeakers = 8;
}  // namespace NemotronTranscribeLiteConfig

}  // namespace sonvex
