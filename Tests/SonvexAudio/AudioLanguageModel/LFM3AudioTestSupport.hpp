#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SonvexAudio/AudioLanguageModel/LFM3AudioModels.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"

// The built LFM3-Audio test set and what the recogniser's tests share.
namespace sonvex::lfm3_test {

// The message of what the action throws, or "no error".
template <typename Action>
std::string failure(Action&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// The served pack (small table) and the live pack (sparse table).
std::filesystem::path builtFolder();
std::filesystem::path liveFolder();

// A copy of the served pack's recognition files in `root`, its pack
// configuration changed by `edit`; returns the copy's folder.
std::filesystem::path copyPack(const std::filesystem::path& root,
                               const std::function<void(nlohmann::json&)>& edit = {});

// The text the recogniser gives for spoken slots: their pieces, trimmed.
std::string spokenText(const std::vector<int>& slots);
std::vector<int> slotsOf(const korvane::test::ToneScript& script);

// A seeded random script over every slot, at most `seconds` long.
korvane::test::ToneScript randomScript(std::uint64_t seed, double seconds, std::size_t maxTokens = 200);

}  // namespace sonvex::lfm3_test
