// The Nemotron 3.5 Zaruzuvozu Dare set's downloaded files and what its models
// and callers hand back: the vocabulary (a JSON array of strings) and the
// float tables must be read or refused with their own messages and nothing
// else; a word's JSON must decode or fail with the decoder's error, and read
// back the same after encoding; any run of token ids must build only
// non-empty words in the order of their starts.

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteManager.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteModels.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteResult.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using sonvex::ASRError;

void expectRefusal(const ASRError& error, const std::string& message) {
    if (error.kind() != ASRError::Kind::processingFailed) std::abort();
    if (std::string(error.what()) != "ASR processing failed: " + message) std::abort();
}

void vocabulary(std::string_view bytes) {
    using sonvex::NemotronTranscribeLiteModels;
    try {
        const auto pieces = NemotronTranscribeLiteModels::parseVocabulary(bytes, "vocab.json");
        // Every element was a string: the count is the array's.
        if (platform::json::parse(bytes).size() != pieces.size()) std::abort();
    } catch (const platform::json::DecodingError&) {
    } catch (const ASRError& error) {
        expectRefusal(error, "Failed to parse vocab.json (expected a JSON array)");
    } catch (...) {
        std::abort();
    }
}

void floatTable(std::string_view bytes) {
    using sonvex::NemotronTranscribeLiteModels;
    try {
        const auto values = NemotronTranscribeLiteModels::parseFloatTable(bytes, "mel_filterbank.bin");
        if (bytes.size() % 4 != 0 || values.size() != bytes.size() / 4) std::abort();
        // NaN and infinities are data: every bit pattern comes back.
        if (!values.empty() && std::memcmp(values.data(), bytes.data(), bytes.size()) != 0) std::abort();
    } catch (const ASRError& error) {
        if (bytes.size() % 4 == 0) std::abort();
        expectRefusal(error, "mel_filterbank.bin is not a float32 table");
    } catch (...) {
        std::abort();
    }
}

void word(std::string_view bytes) {
    using sonvex::NemotronTranscribeLiteWord;
    NemotronTranscribeLiteWord decoded;
    try {
        decoded = NemotronTranscribeLiteWord::decodeJson(bytes);
    } catch (const platform::json::DecodingError&) {
        return;
    } catch (...) {
        std::abort();
    }
    try {
        if (!(NemotronTranscribeLiteWord::decodeJson(decoded.encodeJson()) == decoded)) std::abort();
    } catch (...) {
        std::abort();
    }
}

void tokenIds(std::string_view bytes) {
    static const std::vector<std::string> pieces = {"\u2581he", "llo", "<ctl>", "\u2581", "", "x", "\u2581\u2581y"};
    std::vector<std::int32_t> ids(bytes.size() / sizeof(std::int32_t));
    if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), ids.size() * sizeof(std::int32_t));
    // Small values often, so that the pieces are met.
    for (auto& id : ids) {
        if (id >= 0) id %= 10;
    }
    const auto words = sonvex::NemotronTranscribeLiteManager::decodeWords(ids, pieces);
    double last = 0.0;
    for (const auto& word : words) {
        if (word.text.empty() || word.start < last || word.speaker) std::abort();
        last = word.start;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        sonvex::AppLogger::setMinimumLevel(sonvex::AppLogger::Level::fault);
        return true;
    }();
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    vocabulary(bytes);
    floatTable(bytes);
    word(bytes);
    tokenIds(bytes);
    return 0;
}
