#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Tools/ModelWeights/ModelWeights.hpp"

namespace korvane::tone {

// Timing shared by the tone speech kit and the recogniser contracts it
// serves: 16 kHz audio, one encoder frame per 1280 samples (80 ms), the
// filter bank's 400-sample window every 160 samples (eight per encoder
// frame), 15 s model windows.
inline constexpr int sampleRate = 16000;
inline constexpr std::int64_t frameSamples = 1280;
inline constexpr std::int64_t melWindow = 400;
inline constexpr std::int64_t melHop = 160;
inline constexpr std::int64_t melFramesPerFrame = frameSamples / melHop;
inline constexpr std::int64_t melBands = 80;
inline constexpr std::int64_t windowSamples = 240000;

// Encoder frames of `samples` samples: the count rounded up (188 for a window).
constexpr std::int64_t framesOf(std::int64_t samples) { return (samples + frameSamples - 1) / frameSamples; }

// The fixed table of tone slots. Slot s is a pure tone at the centre of mel
// band firstBand + 2 s of the 80-band filter bank the diarizer's FBank uses
// (1127 ln(1 + f / 700), 20 Hz to 8 kHz), so every slot lies two bands from
// its neighbours. The first slot sits at about 310 Hz, the lowest a
// 400-sample window still resolves two bands apart; the last at about
// 5.6 kHz. Tests take the count from slotCount rather than assuming one.
struct ToneAlphabet {
    static constexpr std::int64_t firstBand = 10;
    static constexpr std::int64_t bandStep = 2;
    static constexpr int slotCount = 31;
    // Evidence row (and joint/CTC class) that stands for silence: the last.
    static constexpr int silence = slotCount;

    // The slot's mel band and frequency; throw ToneSpeechError for a slot
    // outside the table.
    static std::int64_t band(int slot);
    static double frequency(int slot);
    static void check(int slot);
    static const tools::MelBank& melBank();
};

// One token of a family: its id in the family's vocabulary, its piece and the
// slot that speaks it.
struct ToneToken {
    std::int32_t tokenId = 0;
    std::string piece;
    int slot = 0;
};

// A family's pieces mapped to slots. Within one family each slot, piece and
// id is used once; another family may give the same slot another meaning.
class ToneVocabulary {
public:
    // Throws ToneSpeechError for a slot outside the table or a repeated
    // slot, piece or id.
    explicit ToneVocabulary(std::vector<ToneToken> tokens);

    const std::vector<ToneToken>& tokens() const noexcept { return tokens_; }
    std::size_t size() const noexcept { return tokens_.size(); }
    // Throws ToneSpeechError("unknown piece: <piece>").
    int slotOf(std::string_view piece) const;
    std::vector<int> slotsOf(const std::vector<std::string>& pieces) const;
    // The token spoken by `slot`, or nullptr when the family does not use it.
    const ToneToken* tokenOfSlot(int slot) const;

private:
    std::vector<ToneToken> tokens_;
    std::map<std::string, int, std::less<>> slotByPiece_;
};

}  // namespace korvane::tone
