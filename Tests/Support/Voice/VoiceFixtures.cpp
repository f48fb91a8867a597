/*
 * Helpers that write multichannel test audio to an AAC file and build the JSON-shaped request text
 * naming a file and its time spans.
 */
#include "Tests/Support/Voice/VoiceFixtures.hpp"

#include <cstdio>

#include "Platform/Media/AacFileWriter.hpp"

namespace korvane::test {

void writeM4a(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels, int sampleRate) {
    platform::AacFileSettings settings;
    settings.sampleRate = sampleRate;
    settings.channelCount = static_cast<int>(channels.size());
    platform::AacFileWriter writer(path, settings);
    // The writer takes one sample pointer per channel and the frame count of the first channel;
    // with no channels it writes zero frames.
    std::vector<const float*> pointers;
    for (const auto& channel : channels) {
        pointers.push_back(channel.data());
    }
    writer.write(pointers.data(), channels.empty() ? 0 : channels.front().size());
    writer.close();
}

std::string voiceRequest(const std::string& file, const std::vector<std::pair<double, double>>& spans) {
    std::string text = "{\"file\":\"" + file + "\",\"spans\":[";
    for (std::size_t i = 0; i < spans.size(); ++i) {
        char pair[64];
        // %.17g prints enough digits to round-trip a double, so 0.1 is written as
        // 0.10000000000000001. Only the first pair has no leading comma.
        std::snprintf(pair, sizeof pair, "%s[%.17g,%.17g]", i == 0 ? "" : ",", spans[i].first, spans[i].second);
        text += pair;
    }
    return text + "]}";
}

}  // namespace korvane::test
