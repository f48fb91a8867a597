#pragma once

#include <gtest/gtest.h>

#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"

namespace korvane::test {

// A suite that loads the built diarizer set once, with the hub kept offline
// while it runs; its tests read the models through `models_`.
class LoadedDiarizerModelsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sonvex::ModelHub::setOfflineMode(true);
        models_ = new sonvex::OfflineDiarizerModels(sonvex::OfflineDiarizerModels::load(builtDiarizerModelsRoot()));
    }
    static void TearDownTestSuite() {
        delete models_;
        models_ = nullptr;
        sonvex::ModelHub::setOfflineMode(false);
    }

    static inline sonvex::OfflineDiarizerModels* models_ = nullptr;
};

}  // namespace korvane::test
