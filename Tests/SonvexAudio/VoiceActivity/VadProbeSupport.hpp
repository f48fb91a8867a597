#pragma once

#include <filesystem>
#include <memory>

#include "SonvexAudio/VoiceActivity/VadManager.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/VadModels/VadModelFixtures.hpp"

namespace sonvex::testing {

using Silero = korvane::test::VadModelSet::Silero;

// A detector over a variant of the Silero set, installed as the
// "silero-vad" folder of a scratch models root and loaded through the hub
// with offline mode on.
inline std::unique_ptr<VadManager> sileroDetector(const std::filesystem::path& base, Silero variant,
                                                  VadConfig config = {}) {
    korvane::test::installVadVariant(base / "Models", variant);
    ScopedOfflineMode offline(true);
    return std::make_unique<VadManager>(config, base);
}

}  // namespace sonvex::testing
