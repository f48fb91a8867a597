/*
 * Exercises OfflineDiarizerManager's model preparation, its up-front check of settings and its
 * export of timed embeddings. Preparation tests run on a copied model set on disk while ModelHub's
 * repository downloader is swapped for a counting copier or for FailingDownloader, so the number
 * of downloads and the error that surfaces can be checked. The fixture puts back the previous
 * downloader and turns offline mode off after each test. Tests that capture logs install the
 * AppLogger output just before the call and restore the previous one right after. Export tests
 * build inputs with timedEmbedding and read files back with readExportedEmbeddings.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Logging/LogOutput.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/RepositoryDownloader.hpp"
#include "SonvexAudio/OfflineDiarization/EmbeddingExport.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;

// Truncates, so a call replaces whatever the file held; the stream is a temporary, closed and
// flushed at the end of this statement, before any later line reads the file.
void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A download that always fails, by default with a permanent error naming
// its call.
class FailingDownloader final : public RepositoryDownloader {
public:
    // The callback gets the 1-based number of the attempt; the default throws a permanent
    // modelNotFound error carrying that number, so a test can tell which attempt's error reached
    // it.
    explicit FailingDownloader(std::function<void(int call)> fail =
                                   [](int call) { throw DownloadError::modelNotFound("call " + std::to_string(call)); })
        : fail_(std::move(fail)) {}
    // Counts the attempt before calling fail_, so the first call passes 1; a callback that returns
    // without throwing leaves a download that writes nothing.
    void downloadRepo(Repo, const fs::path&, const std::optional<std::string>&, const ModelFileSet&,
                      const DownloadConfig&, const ProgressHandler&, std::stop_token) override {
        fail_(++calls);
    }
    std::vector<RemoteFile> listTree(const std::string&, const std::string&, const std::string&,
                                     const DownloadUtils::ListingFilter&, std::stop_token) override {
        return {};
    }
    int calls = 0;

private:
    std::function<void(int)> fail_;
};

// Keeps the messages of one logging category.
class CapturedLog final : public LogOutput {
public:
    explicit CapturedLog(std::string category) : category_(std::move(category)) {}
    // Keeps only messages whose category matches exactly; the mutex guards messages_ against
    // concurrent calls here and reads through messages().
    void systemLog(std::string_view, std::string_view category, SystemLogType, std::string_view message) override {
        const std::lock_guard lock(mutex_);
        if (category == category_) messages_.emplace_back(message);
    }
    // Reports success and drops the text, so standard-error output never reaches the captured
    // messages.
    bool writeStandardError(std::string_view) override { return true; }
    // Returns a copy taken under the lock, so the caller can iterate it while logging goes on.
    std::vector<std::string> messages() const {
        const std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::string category_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Each test starts online with the given downloader (none: the hub's own
// stand-in, which fails as if the machine had no network) and a copy of the
// model set that also holds a file of the chunked diarizer.
class OfflineDiarizerManagerTests : public ::testing::Test {
protected:
    // Offline mode is cleared so a download can run, and the previous downloader is kept for
    // TearDown. The extra pyannote_segmentation bundle lies outside the entries the loader reads;
    // othersKept checks it survives any clearing and refetch.
    void SetUp() override {
        ModelHub::setOfflineMode(false);
        previous_ = ModelHub::setRepositoryDownloader(downloader_);
        folder_ = korvane::test::copyDiarizerModelSet(root_.path());
        fs::create_directories(folder_ / "pyannote_segmentation.mlmodelc");
        writeText(folder_ / "pyannote_segmentation.mlmodelc/coremldata.bin", "{}");
    }
    // Restores the downloader SetUp replaced and clears offline mode, which some tests turn on, so
    // hub state does not leak into later tests.
    void TearDown() override {
        ModelHub::setRepositoryDownloader(previous_);
        ModelHub::setOfflineMode(false);
    }

    // True when the entries the loader reads are on disk, used after a refetch to show they were
    // put back.
    bool untouched() const {
        return fs::exists(folder_ / "Segmentation.mlmodelc/coremldata.bin") && fs::exists(folder_ / "FBank.mlmodelc") &&
               fs::exists(folder_ / "PldaRho.mlmodelc") && fs::exists(folder_ / "plda-parameters.json");
    }
    // True when SetUp's extra bundle and the revision marker remain, showing a refetch removed
    // only the offline entries.
    bool othersKept() const {
        return fs::exists(folder_ / "pyannote_segmentation.mlmodelc/coremldata.bin") &&
               fs::exists(folder_ / ".sonvexaudio-revision");
    }

    // Copies the model set and counts downloads; tests expect 0 when the cache serves and 1 after
    // a refetch.
    std::shared_ptr<korvane::test::CopyingRepositoryDownloader> downloader_ =
        std::make_shared<korvane::test::CopyingRepositoryDownloader>();
    std::shared_ptr<RepositoryDownloader> previous_;
    korvane::test::TemporaryDirectory root_;
    fs::path folder_;
};

// Offline mode is on, so preparation must come from the copied set alone. After the first load the
// model folder is deleted, yet the second call succeeds and span embedding still works: a loaded
// manager does not go back to disk, and no download happens.
TEST_F(OfflineDiarizerManagerTests, PreparesAndPrewarmsOnceAndThenSkips) {
    ModelHub::setOfflineMode(true);
    OfflineDiarizerManager manager;
    auto log = std::make_shared<CapturedLog>("OfflineDiarizer");
    const auto previousOutput = AppLogger::setOutput(log);
    manager.prepareModels(root_.path());
    AppLogger::setOutput(previousOutput);
    ASSERT_TRUE(manager.models().has_value());
    const auto messages = log->messages();
    // rfind with position 0 can only match at the start, making this a prefix test.
    const auto logged = [&](const std::string& prefix) {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& message) { return message.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(logged("Segmentation model prewarmed in "));
    EXPECT_TRUE(logged("Embedding stack prewarmed in "));
    // The logged root is lexically normalised, so the expected text is built the same way.
    EXPECT_TRUE(logged("Offline diarizer models loaded from " + root_.path().lexically_normal().string()));
    fs::remove_all(folder_);
    EXPECT_NO_THROW(manager.prepareModels(root_.path()));
    const ArrayAudioSampleSource source(korvane::test::voiceLikeTone(150.0, 3.0));
    EXPECT_EQ(manager.embedSpans(source, {{0.5, 2.5}}).front().size(), 256u);
    EXPECT_EQ(downloader_->downloads(), 0);
}

// Truncated JSON makes the first load fail; the manager then fetches the offline entries once and
// loads again, ending with 128 psi values and the folder's other entries left in place.
TEST_F(OfflineDiarizerManagerTests, AFailedFirstLoadClearsOnlyTheOfflineEntriesAndFetchesThemAgain) {
    writeText(folder_ / "plda-parameters.json", "{\"tensors\": ");
    OfflineDiarizerManager manager;
    manager.prepareModels(root_.path());
    ASSERT_TRUE(manager.models().has_value());
    EXPECT_EQ(manager.models()->pldaPsi.size(), 128u);
    EXPECT_EQ(downloader_->downloads(), 1);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(othersKept());
}

// Each case makes the first load fail where a new download cannot help or cannot run: offline mode
// forbids it, a stop requested beforehand cancels, and a timing-out network cannot replace the
// deleted bundle. Each expects its own error type, no models kept, and the undamaged cached files
// still on disk.
TEST_F(OfflineDiarizerManagerTests, FailuresThatAFreshCopyCannotCureKeepTheCache) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> arrange;
        bool offline;
        bool cancelled;
        std::function<void(std::exception_ptr)> check;
    };
    const Case cases[] = {
        {"offline mode", [](const fs::path& folder) { writeText(folder / "plda-parameters.json", "{\"tensors\": "); },
         true, false,
         [](std::exception_ptr error) { EXPECT_THROW(std::rethrow_exception(error), platform::json::DecodingError); }},
        {"cancellation", [](const fs::path&) {}, false, true,
         [](std::exception_ptr error) { EXPECT_THROW(std::rethrow_exception(error), platform::CancellationError); }},
        {"transient network error", [](const fs::path& folder) { fs::remove_all(folder / "Embedding.mlmodelc"); },
         false, false,
         [](std::exception_ptr error) { EXPECT_THROW(std::rethrow_exception(error), platform::PlatformError); }},
    };
    // Each case gets its own temporary root, so one case's damage cannot reach the next; offline
    // mode and the downloader are set anew each time.
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        korvane::test::TemporaryDirectory root;
        const fs::path folder = korvane::test::copyDiarizerModelSet(root.path());
        testCase.arrange(folder);
        ModelHub::setOfflineMode(testCase.offline);
        // A network that times out.
        ModelHub::setRepositoryDownloader(std::make_shared<FailingDownloader>(
            [](int) { throw platform::urlError(platform::URLErrorCode::timedOut); }));
        std::stop_source stop;
        if (testCase.cancelled) stop.request_stop();
        OfflineDiarizerManager manager;
        std::exception_ptr error;
        try {
            // false here means no forced reload.
            manager.prepareModels(root.path(), nullptr, false, stop.get_token());
        } catch (...) {
            error = std::current_exception();
        }
        // ASSERT ends the whole test at the first case whose preparation succeeds.
        ASSERT_TRUE(error);
        testCase.check(error);
        EXPECT_FALSE(manager.models().has_value());
        EXPECT_TRUE(fs::exists(folder / "Segmentation.mlmodelc/coremldata.bin"));
        EXPECT_TRUE(fs::exists(folder / "FBank.mlmodelc/coremldata.bin"));
        EXPECT_TRUE(fs::exists(folder / "plda-parameters.json"));
    }
}

// A manager without models prepares itself when asked to embed spans. FailingDownloader fails
// every attempt, so both loads fail; more than one attempt plus an error naming the last call
// number show the later error is the one thrown.
TEST_F(OfflineDiarizerManagerTests, WhenBothLoadsFailTheSecondErrorIsThrownAndNoModelsAreKept) {
    // Spans on a manager without models prepare from the default models root.
    korvane::test::TemporaryDirectory dataHome;
    // Points XDG_DATA_HOME at a temporary directory so any default root derived from it lands
    // there; it is unset after the try block.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1), 0);
    auto failing = std::make_shared<FailingDownloader>();
    ModelHub::setRepositoryDownloader(failing);
    OfflineDiarizerManager manager;
    const ArrayAudioSampleSource source(std::vector<float>(16000, 0.1f));
    try {
        (void)manager.embedSpans(source, {{0.0, 0.5}});
        ADD_FAILURE() << "span embedding without models succeeded";
    } catch (const DownloadError& error) {
        EXPECT_GT(failing->calls, 1);
        EXPECT_NE(std::string(error.what()).find("call " + std::to_string(failing->calls)), std::string::npos)
            << error.what();
    }
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(manager.models().has_value());
}

// The first call loads from the copy without downloading. true as the third argument forces a
// refetch: one download, a new embedding model object replacing the old, the loader's entries back
// on disk and the others kept.
TEST_F(OfflineDiarizerManagerTests, ForcedReloadRefetchesTheOfflineEntriesAndReplacesTheModels) {
    OfflineDiarizerManager manager;
    manager.prepareModels(root_.path());
    const auto before = manager.models()->embeddingModel;
    EXPECT_EQ(downloader_->downloads(), 0);
    manager.prepareModels(root_.path(), nullptr, true);
    EXPECT_EQ(downloader_->downloads(), 1);
    ASSERT_TRUE(manager.models().has_value());
    EXPECT_NE(manager.models()->embeddingModel, before);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(othersKept());
}

// A batch size of zero is refused with invalidBatchSize on the first span request, before any
// model is prepared or downloaded.
TEST_F(OfflineDiarizerManagerTests, InvalidSettingsFailBeforeAnyModelWork) {
    OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.batchSize = 0;
    OfflineDiarizerManager manager(config);
    const ArrayAudioSampleSource source(std::vector<float>(16000, 0.1f));
    try {
        (void)manager.embedSpans(source, {{0.0, 0.5}});
        FAIL();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::invalidBatchSize);
    }
    EXPECT_EQ(downloader_->downloads(), 0);
}

// Fields follow from the arguments: chunk 1 gives times 2.05 to 2.7, and value 0.25 fills
// embedding256 with 0.25 and rho128 with 0.125. Frame weights are set so the export test can show
// they are left out.
TimedEmbedding timedEmbedding(int chunk, int speaker, float value) {
    TimedEmbedding timed;
    timed.chunkIndex = chunk;
    timed.speakerIndex = speaker;
    timed.startFrame = 3;
    timed.endFrame = 40;
    timed.frameWeights = {0.5f, 1.0f};
    timed.startTime = 2.0 * chunk + 0.05;
    timed.endTime = 2.0 * chunk + 0.7;
    timed.embedding256 = std::vector<float>(256, value);
    timed.rho128 = std::vector<double>(128, value / 2.0);
    return timed;
}

// Three embeddings with labels 4 and -2: the first two keep their labels as given, the third, with
// no label, gets -1. The file already holds text, so reading back exactly three payloads shows the
// export replaced it.
TEST(EmbeddingExportTests, ExportsEveryEmbeddingWithItsClusterOrMinusOne) {
    const OfflineDiarizerManager manager;
    korvane::test::TemporaryDirectory folder;
    const auto path = folder / "embeddings.json";
    writeText(path, "an older export");
    const std::vector<TimedEmbedding> timed{timedEmbedding(0, 0, 0.25f), timedEmbedding(0, 1, -0.5f),
                                            timedEmbedding(1, 2, 1.0f)};
    // A label list shorter than the embeddings, and an embedding the
    // constrained assignment left without a centroid.
    manager.exportEmbeddings(timed, {4, -2}, path);
    const auto payloads = readExportedEmbeddings(path);
    ASSERT_EQ(payloads.size(), 3u);
    const int clusters[] = {4, -2, -1};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(payloads[i].cluster, clusters[i]) << i;
        EXPECT_EQ(payloads[i].chunkIndex, timed[i].chunkIndex);
        EXPECT_EQ(payloads[i].speakerIndex, timed[i].speakerIndex);
        EXPECT_EQ(payloads[i].startFrame, 3);
        EXPECT_EQ(payloads[i].endFrame, 40);
        EXPECT_EQ(payloads[i].startTime, timed[i].startTime);
        EXPECT_EQ(payloads[i].endTime, timed[i].endTime);
        EXPECT_EQ(payloads[i].embedding256, timed[i].embedding256);
        EXPECT_EQ(payloads[i].rho128, timed[i].rho128);
    }
    // The frame weights stay out of the file.
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("frameWeights"), std::string::npos);
}

// A NaN in embedding256 or an infinity in rho128 makes the encoder throw EncodingError; the valid
// embedding placed first shows one bad value fails the whole export.
TEST(EmbeddingExportTests, ANonFiniteValueFailsTheExport) {
    const OfflineDiarizerManager manager;
    korvane::test::TemporaryDirectory folder;
    auto withNaN = timedEmbedding(0, 0, 0.1f);
    withNaN.embedding256[17] = std::numeric_limits<float>::quiet_NaN();
    auto withInfinity = timedEmbedding(0, 1, 0.1f);
    withInfinity.rho128[3] = std::numeric_limits<double>::infinity();
    for (const auto& bad : {withNaN, withInfinity}) {
        EXPECT_THROW(manager.exportEmbeddings({timedEmbedding(1, 0, 0.2f), bad}, {0, 1}, folder / "out.json"),
                     platform::json::EncodingError);
    }
}

// Speaker ids are S followed by the cluster plus one: cluster 4 gives S5, -2 gives S-1. Other
// fields copy the timed embedding. When the label count differs from the embedding count, the
// result is empty and a message with both counts is logged under OfflineDiarizer.
TEST(EmbeddingExportTests, PublicChunkEmbeddingsNameTheClusterOrComeOutEmptyOnAMismatch) {
    const OfflineDiarizerManager manager;
    const std::vector<TimedEmbedding> timed{timedEmbedding(0, 0, 0.25f), timedEmbedding(2, 1, -0.5f)};
    const auto chunks = manager.buildPublicChunkEmbeddings(timed, {4, -2});
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].speakerId, "S5");
    EXPECT_EQ(chunks[1].speakerId, "S-1");
    EXPECT_EQ(chunks[1].chunkIndex, 2);
    EXPECT_EQ(chunks[1].speakerIndex, 1);
    EXPECT_EQ(chunks[1].startTimeSeconds, timed[1].startTime);
    EXPECT_EQ(chunks[1].endTimeSeconds, timed[1].endTime);
    EXPECT_EQ(chunks[1].embedding256, timed[1].embedding256);
    EXPECT_EQ(chunks[1].rho128, timed[1].rho128);

    auto log = std::make_shared<CapturedLog>("OfflineDiarizer");
    const auto previousOutput = AppLogger::setOutput(log);
    const auto mismatched = manager.buildPublicChunkEmbeddings(timed, {0});
    AppLogger::setOutput(previousOutput);
    EXPECT_TRUE(mismatched.empty());
    const auto messages = log->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "buildPublicChunkEmbeddings: timedEmbeddings.count (2) != assignments.count (1); "
                        "chunkEmbeddings will be empty"),
              messages.end());
}

}  // namespace
}  // namespace sonvex
