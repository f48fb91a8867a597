// Readers of the timeline and of its shared speakers while a writer adds
// blocks, renames, snapshots and rolls back. Meant to run clean under
// ThreadSanitizer (-DKORVANE_TSAN=ON); the assertions check that every read
// sees a consistent state.

#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace sonvex;

TEST(DiarizerTimelineConcurrency, ReadersWhileBlocksArrive) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    timeline.upsertSpeaker("Ann", 0);
    std::atomic<bool> done{false};
    std::atomic<int> inconsistencies{0};
    std::atomic<long> reads{0};

    const auto reader = [&] {
        while (!done.load()) {
            for (const auto& [slot, speaker] : timeline.speakers()) {
                const auto finalized = speaker->finalizedSegments();
                for (std::size_t i = 0; i < finalized.size(); ++i) {
                    if (finalized[i].speakerIndex != slot) ++inconsistencies;
                    if (i > 0 && finalized[i] < finalized[i - 1]) ++inconsistencies;
                }
                (void)speaker->description();
                (void)speaker->index();
                (void)speaker->lastSegment();
                (void)speaker->speechDuration();
            }
            const auto frames = timeline.numFinalizedFrames();
            if (frames > 0 && std::isnan(timeline.probability(0, frames - 1))) {
                // The cursor may have moved on or rolled back between the two
                // calls; a snapshot is one consistent view.
                const auto snapshot = timeline.takeSnapshot();
                if (snapshot.finalizedPredictions.size() % 4 != 0) ++inconsistencies;
            }
            (void)timeline.hasSegments();
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto block = [&](int frames) {
        std::vector<float> values(static_cast<std::size_t>(frames) * 4);
        for (auto& v : values) v = unit(rng);
        return values;
    };
    for (int step = 0; step < 300; ++step) {
        timeline.addPredictions(block(6), block(7));
        if (step % 50 == 10) {
            const auto snapshot = timeline.takeSnapshot();
            timeline.addPredictions(block(6), block(7));
            timeline.speakers().at(0)->rename("Anna");
            timeline.rollback(snapshot);
        }
        if (step % 75 == 20) timeline.upsertSpeaker("Bo", 1);
    }
    timeline.finalize();
    done = true;
    for (auto& thread : readers) thread.join();

    EXPECT_EQ(inconsistencies.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(timeline.speakers().at(0)->name(), "Ann");
    EXPECT_EQ(timeline.speakers().at(1)->name(), "Bo");
}

}  // namespace
