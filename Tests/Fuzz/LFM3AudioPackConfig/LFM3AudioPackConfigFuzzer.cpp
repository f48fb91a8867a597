// "assets/config.json" is downloaded with the LFM3-Audio models: reading it
// must refuse any file with the JSON decoder's error or the recogniser's own,
// and a file it accepts must give a function plan the backbone can run (no
// chunk size below 1, one call per stage) and encode back to itself.

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPackConfig.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    std::optional<sonvex::LFM3AudioPackConfig> config;
    try {
        config.emplace(sonvex::LFM3AudioPackConfig::decode(file));
    } catch (const sonvex::LFM3AudioError& error) {
        if (error.kind() != sonvex::LFM3AudioError::Kind::invalidModel) std::abort();
        return 0;
    } catch (const platform::json::DecodingError&) {
        return 0;
    } catch (...) {
        std::abort();
    }
    try {
        for (const auto& plan : config->functionPlans()) {
            if (plan.q < 1) std::abort();
            if (plan.calls.empty()) std::abort();
        }
        for (const auto bucket : config->prefill.buckets) {
            if (bucket < 1) std::abort();
        }
        if (sonvex::LFM3AudioPackConfig::decode(config->encoded()) != *config) std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
