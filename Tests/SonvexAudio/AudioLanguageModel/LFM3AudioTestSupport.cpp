/*
 * Helpers for the LFM3-Audio recogniser tests. They find the built and live model packs under the
 * configured models root. They also copy the built pack's coreml and assets folders into a scratch
 * root, optionally rewriting its assets/config.json. The remaining helpers turn slot sequences or
 * tone scripts into the text a test expects, and randomScript offers the whole tone alphabet to
 * the shared random-script generator.
 */
#include "LFM3AudioTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/AudioLanguageModels/LFM3AudioModelSet.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace sonvex::lfm3_test {

namespace fs = std::filesystem;

fs::path builtFolder() { return fs::path(KORVANE_LFM3_MODELS_ROOT) / folderName(Repo::lfm3Audio); }
fs::path liveFolder() { return fs::path(KORVANE_LFM3_MODELS_ROOT) / "live" / folderName(Repo::lfm3Audio); }

fs::path copyPack(const fs::path& root, const std::function<void(nlohmann::json&)>& edit) {
    const fs::path folder = root / folderName(Repo::lfm3Audio);
    fs::create_directories(folder);
    fs::copy(builtFolder() / "coreml", folder / "coreml", fs::copy_options::recursive);
    fs::copy(builtFolder() / "assets", folder / "assets", fs::copy_options::recursive);
    // The config is read whole, parsed, handed to edit and written back, so the copy keeps the
    // built file untouched when no edit is given.
    if (edit) {
        std::ifstream in(folder / "assets/config.json");
        std::stringstream text;
        text << in.rdbuf();
        nlohmann::json config = nlohmann::json::parse(text.str());
        edit(config);
        // dump() writes compact JSON, so the rewritten file keeps the content but not the original
        // layout.
        std::ofstream(folder / "assets/config.json", std::ios::trunc) << config.dump();
    }
    return folder;
}

std::string spokenText(const std::vector<int>& slots) {
    std::string text;
    for (const int slot : slots) text += korvane::tools::LFM3AudioModelSet::slotPiece(slot);
    // The first byte of the joined pieces is dropped; the empty check matters because substr(1) on
    // an empty string throws.
    return text.empty() ? text : text.substr(1);
}

std::vector<int> slotsOf(const korvane::test::ToneScript& script) {
    std::vector<int> slots;
    for (const auto& token : script.utterance.truth) slots.push_back(token.slot);
    return slots;
}

korvane::test::ToneScript randomScript(std::uint64_t seed, double seconds, std::size_t maxTokens) {
    std::vector<int> slots;
    for (int s = 0; s < korvane::tone::ToneAlphabet::slotCount; ++s) slots.push_back(s);
    korvane::test::ToneScriptOptions options;
    // maxSamples counts samples at 16000 per second, so 2.5 seconds gives 40000.
    options.maxSamples = static_cast<std::int64_t>(seconds * 16000);
    options.maxTokens = maxTokens;
    options.maxPause = 2.0;
    return korvane::test::randomToneScript(seed, slots, options);
}

}  // namespace sonvex::lfm3_test
