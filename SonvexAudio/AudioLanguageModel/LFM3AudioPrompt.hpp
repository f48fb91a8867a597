#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace sonvex {

/// Prompt sizes (q) of backbone functions opened on first use, not at load.
const std::set<std::int64_t>& deferredFunctionQs();
/// Token ids the head must never return; 125031 also stands for one audio
/// row in the prompts.
const std::set<std::int32_t>& suppressedTokenIds();
/// Token ids that end offline generation.
const std::set<std::int32_t>& stopTokenIds();

/// The placeholder id of one audio row in a prompt.
inline constexpr std::int32_t lfm3AudioPlaceholderId = 125031;

/// The chat text around the audio of an offline request.
struct LFM3AudioPrompt {
    std::string prefix;
    std::string suffix;
    bool operator==(const LFM3AudioPrompt&) const = default;
};

/// The system turn asking for recognition ("Perform ASR." or "Perform ASR in
/// <language>."), the user turn's start before the audio, and the assistant
/// turn's start after it.
LFM3AudioPrompt offlinePrompt(const std::optional<std::string>& language);

/// The fixed prompt of live transcription.
const std::string& livePrompt();

/// Cuts long audio into consecutive pieces at quiet points: recordings of at
/// most maxSeconds stay whole; longer ones are cut at the middle of the
/// quietest 20 ms window within searchSeconds before each targetSeconds mark.
/// The pieces cover the samples exactly once, in order. The search must lie
/// inside each piece (a search longer than the window and no longer than the
/// target); other arguments throw std::invalid_argument.
std::vector<std::span<const float>> splitAtQuietPoints(std::span<const float> samples, int sampleRate,
                                                       double targetSeconds, double maxSeconds, double searchSeconds);

/// Free bytes on the volume that holds the user's Caches folder, or nothing
/// when that cannot be read.
std::optional<std::int64_t> availableDiskCapacity();

/// For tests: while a probe is set, availableDiskCapacity() answers with it.
/// An empty function restores the file system's answer.
void setAvailableDiskCapacityProbe(std::function<std::optional<std::int64_t>()> probe);

}  // namespace sonvex
