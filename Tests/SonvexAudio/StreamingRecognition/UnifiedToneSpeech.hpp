#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

// What the tests of the unified recognisers share: where the build put the
// unified tone sets, and seeded random scripts those sets read back.
namespace sonvex::unified_test {

std::filesystem::path builtRoot();
std::filesystem::path variantsRoot();

// A seeded random script over the tokens a prompt makes the tones speak (the
// English family: none), clean (the sets rebuild the raw mel from digital
// silence), pauses under the 5.6 s of left context, at most `maxSeconds` long.
korvane::test::ToneScript script(std::optional<int> promptId, std::uint64_t seed, double maxSeconds);
// The ids of a script's truth under that prompt, and their first frames.
std::vector<std::int64_t> idsOf(std::optional<int> promptId, const korvane::tone::ToneUtterance& utterance);
std::vector<std::int64_t> framesOf(const korvane::tone::ToneUtterance& utterance);

// A copy of the English set in its catalogue folder under `root` whose int8
// encoders (streaming at 2080 ms, and offline) hear nothing yet report
// `encoderLength` valid frames, and whose joint always says blank: each
// frame the recogniser decodes costs one joint prediction. Returns the folder.
std::filesystem::path englishSetWithEncoderLength(const std::filesystem::path& root, std::int32_t encoderLength);

}  // namespace sonvex::unified_test
