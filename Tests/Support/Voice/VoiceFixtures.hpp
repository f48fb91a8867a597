#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvane::test {

// Writes an AAC ".m4a" file with one vector of samples per channel (all
// equally long) at `sampleRate`, 64 kbit/s.
void writeM4a(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
              int sampleRate = 16000);

// The request text for `file` and the (start, end) pairs, numbers written
// exactly as given.
std::string voiceRequest(const std::string& file, const std::vector<std::pair<double, double>>& spans);

}  // namespace korvane::test
